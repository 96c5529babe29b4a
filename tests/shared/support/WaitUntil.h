#pragma once

#include <chrono>
#include <thread>

namespace qdtest {

// Polls `pred` every 10 ms until it holds or `max` has passed, a guard
// against hangs rather than a measure of speed.  Returns: the last value of
// `pred`, which is asked once more when the time is up.  Throws what `pred`
// throws.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds max = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + max;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qdtest
