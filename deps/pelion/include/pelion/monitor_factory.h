#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pelion/event.h"
#include "pelion/monitor.h"

namespace pelion {

enum Monitor_Type : int { SYSTEM_DEFAULT_MONITOR = 0, WINDOWS_MONITOR = 1 };

class Monitor_Factory {
public:
  // A new monitor of `type` over the UTF-8 root paths; null (with an error record) for an unknown type.
  static std::unique_ptr<Monitor> create_monitor(int type, const std::vector<std::string>& paths,
                                                 const Event_Callback& callback, void* context);

private:
  static std::unique_ptr<Monitor> make_default_monitor(const std::vector<std::string>& paths,
                                                       const Event_Callback& callback, void* context);
};

}  // namespace pelion
