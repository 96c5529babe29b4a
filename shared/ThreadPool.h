#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include "Log.h"
#include "NoCopyAssign.h"

// One I/O context run by a fixed number of worker threads.  A worker whose run
// ends in an exception logs it and runs the context again; its 99th failed run
// ends the process.  Work is posted to `ioContext` directly; the threads run
// until release() (or drainAndJoin(), or the destructor) lets them end once
// the queued work is done.
class ThreadPool : private NoCopyAssign {
public:
    // Runs that one worker thread may end in an exception; the last one ends
    // the process.
    static constexpr int MAX_RUNS = 99;

    boost::asio::io_context ioContext;
    boost::thread_group threads;

    // Starts n threads (none for n == 0).  Throws the thread library's
    // resource error when a thread cannot be started; those already started
    // are stopped and joined first.
    explicit ThreadPool(size_t n) : m_workGuard(std::make_unique<WorkGuard>(boost::asio::make_work_guard(ioContext))) {
        try {
            for (size_t i = 0; i < n; ++i) {
                {
                    std::lock_guard<std::mutex> lock(m_liveMutex);
                    ++m_live;
                }
                try {
                    threads.create_thread([this] {
                        workerLoop(ioContext);
                        threadEnded();
                    });
                } catch (...) {
                    threadEnded();
                    throw;
                }
            }
        } catch (...) {
            ioContext.stop();
            threads.join_all();
            throw;
        }
    }

    // Waits for the queued work to drain, as drainAndJoin().  Never throws:
    // a failure is logged.
    ~ThreadPool() {
        try {
            drainAndJoin();
        } catch (...) {
            LOG_ERR("Thread pool destructor failed to wait for all threads to finish!");
        }
    }

    // Lets the threads end once the queued work, and what it queues in turn,
    // is done; an idle thread ends at once.  Returns at once.  Any thread,
    // one of the pool's included; calls after the first do nothing.
    void release() {
        std::lock_guard<std::mutex> lock(m_guardMutex);
        m_workGuard.reset();
    }

    // release(), then waits until every thread has ended; calling it again
    // only waits.  Never on one of the pool's own threads.  Throws what the
    // thread library's join throws (its resource error on a pool thread,
    // boost::thread_interrupted for an interrupted caller).
    void drainAndJoin() {
        release();
        threads.join_all();
    }

    // release(), then waits at most `limit` for every thread to end, and
    // joins them when they did.  A thread that does not end in time (stuck
    // in a call that nothing interrupts) is left running: the caller may
    // try again, or leave the process without destroying the pool (the
    // destructor would wait for it).  Never on one of the pool's own
    // threads.  Returns: true when all threads ended and were joined.
    // Throws as drainAndJoin().
    bool drainAndJoinFor(std::chrono::milliseconds limit) {
        release();
        {
            std::unique_lock<std::mutex> lock(m_liveMutex);
            if (!m_liveCond.wait_for(lock, limit, [this] { return m_live == 0; }))
                return false;
        }
        threads.join_all();
        return true;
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

private:
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

    // Keeps the threads running while no work is queued; null once released.
    std::unique_ptr<WorkGuard> m_workGuard;
    std::mutex m_guardMutex;

    // The last step of each thread: one less left.
    void threadEnded() {
        std::lock_guard<std::mutex> lock(m_liveMutex);
        if (--m_live == 0)
            m_liveCond.notify_all();
    }

    // Threads started that have not yet ended.
    std::mutex m_liveMutex;
    std::condition_variable m_liveCond;
    size_t m_live = 0;
};
