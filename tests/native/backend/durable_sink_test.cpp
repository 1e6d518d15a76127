#include <scribalt/durable_sink.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using scribalt::FlushPolicy;
using scribalt::spdlog_internal::DurableSink;
using scribalt::testing::RecordingSink;

struct Wrapped {
    std::shared_ptr<RecordingSink> recorder = std::make_shared<RecordingSink>();
    std::shared_ptr<DurableSink> durable = DurableSink::create(recorder);
    spdlog::logger logger{"durable", durable};

    Wrapped() { logger.set_level(spdlog::level::trace); }
};

bool eventually(auto condition, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(DurableSink, RejectsNullSink) { EXPECT_THROW(DurableSink::create(nullptr), std::invalid_argument); }

TEST(DurableSink, HandsEveryRecordOverByDefault)
{
    Wrapped wrapped;
    wrapped.logger.trace("one");
    wrapped.logger.info("two");
    EXPECT_EQ(wrapped.recorder->flushes(), 2);
    EXPECT_EQ(wrapped.durable->get_sink(), wrapped.recorder);
}

TEST(DurableSink, HoldsRecordsBelowTheImmediateLevelForAtMostTheInterval)
{
    Wrapped wrapped;
    wrapped.durable->set_flush_policy({spdlog::level::warn, 50ms});
    wrapped.logger.info("waits");
    wrapped.logger.debug("waits too");
    EXPECT_EQ(wrapped.recorder->flushes(), 0);
    wrapped.logger.warn("at once");
    EXPECT_EQ(wrapped.recorder->flushes(), 1);
    wrapped.logger.info("handed over by the flusher");
    EXPECT_TRUE(eventually([&] { return wrapped.recorder->flushes() == 2; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(wrapped.recorder->flushes(), 2) << "nothing waits: nothing to flush";
}

TEST(DurableSink, FlushAllReachesEveryLiveSink)
{
    Wrapped first, second;
    for (auto* wrapped : {&first, &second}) {
        wrapped->durable->set_flush_policy({spdlog::level::off, 1h});
        wrapped->logger.critical("waits");
    }
    scribalt::flush_all();
    EXPECT_EQ(first.recorder->flushes(), 1);
    EXPECT_EQ(second.recorder->flushes(), 1);
}

// Writers, the flusher, flush_all() and policy changes all at once: every
// record arrives once.
TEST(DurableSink, ConcurrentWritersFlushesAndPolicyChangesLoseNothing)
{
    constexpr int writers = 4;
    constexpr int records = 5000;
    Wrapped wrapped;
    wrapped.durable->set_pattern("%v\n");
    wrapped.durable->set_flush_policy({spdlog::level::err, 1ms});
    std::atomic<bool> done{false};
    std::thread meddler([&] {
        for (int round = 0; !done.load(); ++round) {
            scribalt::flush_all();
            wrapped.durable->set_flush_policy({round % 2 ? spdlog::level::trace : spdlog::level::off, 1ms});
        }
    });
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; ++writer) {
        threads.emplace_back([&] {
            for (int i = 0; i < records; ++i)
                wrapped.logger.info("x");
        });
    }
    for (auto& thread : threads)
        thread.join();
    done = true;
    meddler.join();
    EXPECT_EQ(wrapped.recorder->levels().size(), static_cast<std::size_t>(writers * records));
}

}  // namespace
