#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "Log.h"
#include "LogText.h"
#include "TempDir.h"
#include "ThreadPool.h"

namespace fs = boost::filesystem;

namespace {

const fs::path& g_root = qdtest::useTempRoot();

}  // namespace

TEST(ThreadPool, HandlerThatThrowsIsLoggedAndTheNextRunsOnTheSameThread) {
    std::atomic<bool> done{false};
    std::thread::id first, second;
    {
        ThreadPool pool(1);
        boost::asio::post(pool.ioContext, [&] {
            first = std::this_thread::get_id();
            throw std::runtime_error("boom in handler");
        });
        boost::asio::post(pool.ioContext, [] { throw 42; });
        boost::asio::post(pool.ioContext, [&] {
            second = std::this_thread::get_id();
            done = true;
        });
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(first, second);
    std::string log = qdtest::readFile(Log::getLogFilePath());
    EXPECT_NE(std::string::npos, log.find("]: ERR:Worker thread failed! boom in handler\n"));
    EXPECT_NE(std::string::npos, log.find("]: ERR:Worker thread failed with unknown exception\n"));
}

TEST(ThreadPool, NinetyNinthFailedRunEndsTheProcess) {
    fs::path log = Log::getLogFilePath();
    EXPECT_EXIT(
        {
            ThreadPool pool(1);
            for (int i = 0; i < 150; ++i)
                boost::asio::post(pool.ioContext, [] { throw std::runtime_error("again"); });
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "Crash Svc");
    std::string text = qdtest::readFile(log);
    EXPECT_EQ(99u, qdtest::countOf(text, "ERR:Worker thread failed! again\n"));
    size_t crit = text.find("ERR:[CRITICAL]Worker thread crashed too many times! Giving up...\n");
    ASSERT_NE(std::string::npos, crit);
    EXPECT_GT(crit, text.rfind("Worker thread failed! again"));
}

TEST(ThreadPool, ZeroThreadsRunNothingAndDestroyAtOnce) {
    bool ran = false;
    {
        ThreadPool pool(0);
        boost::asio::post(pool.ioContext, [&] { ran = true; });
        EXPECT_EQ(0u, pool.threads.size());
    }
    EXPECT_FALSE(ran);
}

TEST(ThreadPool, DestructorWaitsForAnArmedTimer) {
    std::atomic<bool> fired{false};
    {
        ThreadPool pool(2);
        auto timer = std::make_shared<boost::asio::steady_timer>(pool.ioContext, std::chrono::milliseconds(200));
        timer->async_wait([&fired, timer](const boost::system::error_code&) { fired = true; });
    }
    EXPECT_TRUE(fired);
}

TEST(ThreadPool, DrainAndJoinRunsTheQueuedWorkAndWhatItQueues) {
    std::atomic<int> ran{0};
    {
        ThreadPool pool(3);
        for (int i = 0; i < 10; ++i)
            boost::asio::post(pool.ioContext, [&] { ++ran; });
        pool.drainAndJoin();
    }
    EXPECT_EQ(10, ran);

    // Work queued by queued work still runs; a worker may release the pool
    // itself, and a second drainAndJoin only waits.
    std::atomic<bool> nested{false};
    ThreadPool pool(2);
    boost::asio::post(pool.ioContext, [&] {
        pool.release();
        boost::asio::post(pool.ioContext, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            nested = true;
        });
    });
    pool.drainAndJoin();
    EXPECT_TRUE(nested);
    pool.drainAndJoin();
}

// A thread stuck in its work (a call nothing interrupts) keeps a bounded
// join from succeeding, without keeping it waiting; once it ends, the join
// takes every thread.
TEST(ThreadPool, DrainAndJoinForGivesUpOnAStuckThreadAndJoinsOnceItEnds) {
    std::promise<void> unstick;
    std::shared_future<void> stuck = unstick.get_future().share();
    std::atomic<int> ran{0};
    ThreadPool pool(2);
    boost::asio::post(pool.ioContext, [stuck] { stuck.wait(); });
    for (int i = 0; i < 5; ++i)
        boost::asio::post(pool.ioContext, [&] { ++ran; });

    // The other thread does the rest.
    for (int i = 0; i < 1000 && ran < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(5, ran);
    EXPECT_FALSE(pool.drainAndJoinFor(std::chrono::milliseconds(200)));
    unstick.set_value();
    EXPECT_TRUE(pool.drainAndJoinFor(std::chrono::seconds(10)));
    EXPECT_TRUE(pool.drainAndJoinFor(std::chrono::milliseconds(0)));
}
