#pragma once

#include <functional>
#include <utility>

#include "NoCopyAssign.h"

// Runs a stored function once when it leaves scope, by any way out.  An
// exception from the function is dropped so the destructor never throws.
// Runs on the thread that ends the scope.
class CallOnScopeEnd : private NoCopyAssign {
public:
    // Takes: the function to run (may be empty: nothing runs).
    explicit CallOnScopeEnd(std::function<void()> fn) : m_fn(std::move(fn)) {}

    ~CallOnScopeEnd() {
        if (!m_fn)
            return;
        std::function<void()> fn(std::move(m_fn));
        m_fn = nullptr;
        try {
            fn();
        } catch (...) {
        }
    }

private:
    std::function<void()> m_fn;
};
