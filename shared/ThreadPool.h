#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include "Log.h"
#include "NoCopyAssign.h"

// One I/O context run by a fixed number of worker threads.  A worker whose run
// ends in an exception logs it and runs the context again; its 99th failed run
// ends the process.  Members are public and used directly: a user that drops
// `workGuard` itself joins `threads` before it destroys the pool.
class ThreadPool : private NoCopyAssign {
public:
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

    // Runs that one worker thread may end in an exception; the last one ends
    // the process.
    static const int MAX_RUNS = 99;

    boost::asio::io_context ioContext;
    std::unique_ptr<WorkGuard> workGuard;
    boost::thread_group threads;

    // Starts n threads (none for n == 0).  Throws the thread library's
    // resource error when a thread cannot be started; those already started
    // are stopped and joined first.
    explicit ThreadPool(size_t n)
        : workGuard(std::make_unique<WorkGuard>(boost::asio::make_work_guard(ioContext))) {
        try {
            for (size_t i = 0; i < n; ++i)
                threads.create_thread([this] { workerLoop(ioContext); });
        } catch (...) {
            ioContext.stop();
            threads.join_all();
            throw;
        }
    }

    // While the guard is still held: drops it and waits for queued work to
    // drain.  A user that dropped the guard has joined the threads already.
    ~ThreadPool() {
        if (workGuard) {
            workGuard.reset();
            try {
                threads.join_all();
            } catch (...) {
                LOG_ERR("Thread pool destructor failed to wait for all threads to finish!");
            }
        }
    }

    // The loop of one worker thread on `ctx`.  Public so that a test can run
    // it on a thread of its own.
    static void workerLoop(boost::asio::io_context& ctx) {
        int allowance = MAX_RUNS;
        for (;;) {
            try {
                boost::system::error_code ec;
                ctx.run(ec);
                if (ec)
                    throw boost::system::system_error(ec);
                return;
            } catch (const std::exception& e) {
                LOG_ERR("Worker thread failed! " << e.what());
            } catch (...) {
                LOG_ERR("Worker thread failed with unknown exception");
            }
            if (--allowance <= 0)
                break;
        }
        LOG_CRIT("Worker thread crashed too many times! Giving up...");
        std::fputs("Crash Svc\n", stderr);
        std::fflush(nullptr);
        // Other threads may be anywhere; running static destructors under
        // them could hang, so leave without them.
        std::_Exit(EXIT_FAILURE);
    }
};

// Runs a stored function once when it leaves scope, by any way out.  An
// exception from the function is dropped so the destructor never throws.
class CallOnScopeEnd : private NoCopyAssign {
public:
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
