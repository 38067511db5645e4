/*
 * Walks a retry sequence: each step() derives a delay from the current count, optionally scales it
 * randomly, then advances the count, so count() is already one past the step that delay()
 * describes.
 */
#include "backoff.h"

#include <memory>
#include <random>

namespace {

Backoff::Random_Source default_random_source()
{
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    return [engine]() {
        std::uniform_int_distribution<uint32_t> dist(0, Backoff::RANDOM_MAX);
        return dist(*engine);
    };
}

}  // namespace

Backoff::Backoff(uint32_t base_ms, uint32_t max_attempts, uint32_t cap_ms, bool jitter)
    : Backoff(base_ms, max_attempts, cap_ms, jitter, default_random_source())
{
}

Backoff::Backoff(uint32_t base_ms, uint32_t max_attempts, uint32_t cap_ms, bool jitter, Random_Source random)
    : base_(base_ms), max_attempts_(max_attempts), cap_(cap_ms), jitter_(jitter), random_(std::move(random))
{
    // Tests the member because the parameter has been moved from; calling an empty std::function
    // would throw.
    if (!random_) random_ = default_random_source();
    if (count_ != max_attempts_) step();
}

// base * 2^count, saturated at cap; computed in 64 bits so no step count can overflow it.
uint32_t Backoff::nominal() const
{
    if (delay_ >= cap_) return delay_;
    if (count_ >= 32) return cap_;
    const uint64_t value = static_cast<uint64_t>(base_) << count_;
    return value < cap_ ? static_cast<uint32_t>(value) : cap_;
}

void Backoff::step()
{
    const uint32_t nominal_delay = nominal();
    if (jitter_) {
        uint32_t u = random_();
        if (u > RANDOM_MAX) u = RANDOM_MAX;
        // The product needs 64 bits. A nominal 1000 with u = 16384 gives 500; u = RANDOM_MAX gives
        // the full 1000.
        delay_ = static_cast<uint32_t>(static_cast<uint64_t>(nominal_delay) * u / RANDOM_MAX);
    } else {
        delay_ = nominal_delay;
    }
    // Stops at the maximum, since wrapping to 0 would restart the growth.
    if (count_ != UINT32_MAX) ++count_;
}
