#pragma once

// Lets the GUI thread of a test handle what is waiting for it (X events,
// events queued from other threads, calls after, idle work and deferred
// destruction) while the test waits for something.

#include <chrono>
#include <thread>

#include <wx/app.h>

namespace qdtest {

// Handles waiting events until `pred` holds or `limit` has passed (a guard
// against hangs).  Returns: the last value of `pred`.  GUI thread only.
template <class Pred>
bool pumpUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        wxTheApp->Yield(true);
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Handles waiting events for `span`.
inline void pumpFor(std::chrono::milliseconds span) {
    pumpUntil([] { return false; }, span);
}

}  // namespace qdtest
