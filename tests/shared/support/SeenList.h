#pragma once

// What a test's stand-in has seen, recorded from the threads that serve it
// while the test waits, with a bound, for enough of it to arrive.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace qdtest {

template <class T = std::string>
class SeenList {
public:
    // Adds `what` at the end and wakes every waiter.
    void record(T what) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.push_back(std::move(what));
        m_cv.notify_all();
    }

    // A copy of everything recorded so far, in order.
    std::vector<T> seen() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items;
    }

    // Waits until at least `n` entries are recorded or `max` has passed (a
    // guard against hangs).  Returns: whether there are `n`.
    bool waitCount(size_t n, std::chrono::seconds max) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, max, [&] { return m_items.size() >= n; });
    }

    // Forgets every entry.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<T> m_items;
};

}  // namespace qdtest
