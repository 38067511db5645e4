// Failures of many items met in one pass, told once a reason: how many, and the first of them, so that
// a pass over a folder of thousands of items that all fail alike (a read-only disk, say) writes one
// line, not thousands.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace libquarn {

class Failures_By_Reason {
public:
  struct Reason {
    std::string why;
    std::string first;  // the first item that failed so
    std::size_t count = 0;
  };

  void add(const std::string& why, const std::string& item) {
    for (auto& r : reasons_) {
      if (r.why == why) {
        ++r.count;
        return;
      }
    }
    reasons_.push_back({why, item, 1});
  }
  // In the order they were first met.
  const std::vector<Reason>& reasons() const { return reasons_; }

private:
  std::vector<Reason> reasons_;
};

}  // namespace libquarn
