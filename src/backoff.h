#pragma once

#include <cstdint>
#include <functional>

// Retry-delay policy: exponential growth from `base` up to `cap`, optional jitter, walked step by step.
// The constructor takes the first step unless the sequence is empty (max_attempts 0).
class Backoff {
public:
    static constexpr uint32_t RANDOM_MAX = 32767;
    // Returns a value in [0, RANDOM_MAX]; used to scale a jittered delay by U / RANDOM_MAX.
    using Random_Source = std::function<uint32_t()>;

    Backoff(uint32_t base_ms, uint32_t max_attempts, uint32_t cap_ms, bool jitter);
    Backoff(uint32_t base_ms, uint32_t max_attempts, uint32_t cap_ms, bool jitter, Random_Source random);

    void step();
    uint32_t delay() const { return delay_; }
    uint32_t count() const { return count_; }
    bool done() const { return count_ == max_attempts_; }

private:
    uint32_t nominal() const;

    uint32_t base_;
    uint32_t max_attempts_;
    uint32_t cap_;
    bool jitter_;
    uint32_t delay_ = 0;
    uint32_t count_ = 0;
    Random_Source random_;
};
