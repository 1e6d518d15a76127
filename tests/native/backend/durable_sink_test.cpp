/*
 * Tests how DurableSink decides when the sink it wraps is flushed, and how failures of that
 * hand-over reach the caller. Wrapped puts it over a RecordingSink whose flushes and records can
 * be counted; OnDevFull puts it over a file that refuses every write. A FlushPolicy names the
 * level from which a record is handed over at once and the longest time a lower one may wait for
 * the flusher. Tests that must keep the flusher out use an interval of an hour, so that a flush or
 * an exception can be put down to the call under test.
 */
#include <scribalt/durable_sink.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <zelto/console_sink.hpp>
#include <zelto/file_sink.hpp>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using scribalt::FlushPolicy;
using scribalt::spdlog_internal::DurableSink;
using scribalt::testing::RecordingSink;
using IoError = std::filesystem::filesystem_error;

// Members are built in this order, and each one needs the one before it.
struct Wrapped {
    std::shared_ptr<RecordingSink> recorder = std::make_shared<RecordingSink>();
    std::shared_ptr<DurableSink> durable = DurableSink::create(recorder);
    spdlog::logger logger{"durable", durable};

    // A spdlog logger starts at info and would drop the trace and debug records before they
    // reached the sink.
    Wrapped() { logger.set_level(spdlog::level::trace); }
};

// The condition is tested before the clock, so one that already holds returns at once. False means
// that it did not hold within `timeout`.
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
    // One flush hands over all three records, the two waiting ones included.
    EXPECT_EQ(wrapped.recorder->flushes(), 1);
    wrapped.logger.info("handed over by the flusher");
    EXPECT_TRUE(eventually([&] { return wrapped.recorder->flushes() == 2; }));
    // Three times the interval, so a flusher that flushed with nothing waiting would show.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(wrapped.recorder->flushes(), 2) << "nothing waits: nothing to flush";
}

TEST(DurableSink, FlushAllReachesEveryLiveSink)
{
    Wrapped first, second;
    for (auto* wrapped : {&first, &second}) {
        // `off` lies above critical, so even a critical record waits; the one flush counted below
        // can only come from flush_all().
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
            // Even rounds let every record wait for the flusher, odd rounds hand each one over at
            // once, so the policy switches while records are waiting.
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
    // Set only after the writers have ended, so that the meddling lasts as long as the writing.
    done = true;
    meddler.join();
    EXPECT_EQ(wrapped.recorder->levels().size(), static_cast<std::size_t>(writers * records));
}

// ---------------------------------------------------------------------------
// Failures

// (spdlog::logger catches what its sinks throw, so these call the sink.)
struct OnDevFull {
    std::shared_ptr<DurableSink> durable =
        DurableSink::create(std::make_shared<scribalt::FileSink>("/dev/full", false));

    void log(const char* text) const { durable->log(spdlog::details::log_msg("full", spdlog::level::info, text)); }
};

TEST(DurableSink, AFailedHandOverOfTheFlusherIsThrownByTheNextCallOnce)
{
    OnDevFull full;
    full.durable->set_flush_policy({spdlog::level::off, 5ms});
    full.log("waits, and the flusher cannot write it");
    // Many times the 5 ms interval: the flusher has tried and failed by now, with no caller to
    // throw to.
    std::this_thread::sleep_for(200ms);
    full.durable->set_flush_policy({spdlog::level::off, 1h});  // the flusher tries no more
    EXPECT_THROW(full.log("kept"), IoError);
    // The failure was reported by the call before, and this record merely waits, so there is
    // nothing to throw.
    EXPECT_NO_THROW(full.log("kept too"));
    EXPECT_THROW(full.durable->flush(), IoError) << "a call's own failure";
}

TEST(DurableSink, AFailedHandOverBeforeForkIsThrownInTheParentOnly)
{
    OnDevFull full;
    full.durable->set_flush_policy({spdlog::level::off, 1h});
    full.log("waits");
    // The hand-over before a fork fails here without throwing; the failure is held back until the
    // release tells which side this is. No process is forked.
    full.durable->hold_for_fork({});
    full.durable->release_after_fork(false);
    EXPECT_THROW(full.log("next"), IoError);

    full.durable->hold_for_fork({});
    full.durable->release_after_fork(true);  // as in the child: nothing waits, nothing to report
    // The file still refuses every write, so a flush that does not throw shows that no record was
    // left to write.
    EXPECT_NO_THROW(full.durable->flush());
}

TEST(DurableSink, HandOverByGivesUpOnABlockedHolderAndThenDoesNotWaitForItAgain)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    auto durable =
        DurableSink::create(std::make_shared<scribalt::ConsoleSink>(scribalt::ConsoleStream::out, false, ends[1]));
    spdlog::logger logger("blocked", durable);
    durable->set_pattern("%v");
    std::thread writer([&] {
        // 1 MiB is more than a pipe usually holds, so the writer stays blocked inside the sink,
        // which the calls below then cannot get hold of.
        const std::string record(1 << 20, 'x');
        logger.info(record);  // blocks until the pipe is drained
    });
    std::this_thread::sleep_for(100ms);
    const auto time_of = [&](std::chrono::milliseconds bound) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(durable->hand_over_by(start + bound));
        return std::chrono::steady_clock::now() - start;
    };
    // The first call uses up its whole bound; the second must return early although it is allowed
    // 10 s.
    EXPECT_GE(time_of(300ms), 300ms);
    EXPECT_LT(time_of(10s), 1s) << "given up on once, the sink is tried once";

    // Started only now, because reading the pipe is what frees the writer.
    std::thread drain([&] {
        char chunk[65536];
        while (::read(ends[0], chunk, sizeof chunk) > 0) {}
    });
    writer.join();
    EXPECT_TRUE(durable->hand_over_by(std::chrono::steady_clock::now() + 10s));
    ::close(ends[1]);
    drain.join();
    ::close(ends[0]);
}

// Writers, the flusher, flush_all() and bounded hand-overs at once, into a
// pipe drained slowly and into a device that fails every write: every
// record reaches the pipe once and whole, and the failures only throw.
TEST(DurableSink, ConcurrentWritersAndHandOversOverFailingAndSlowDescriptors)
{
    constexpr int writers = 4;
    constexpr int records = 3000;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::string drained;
    std::thread drain([&] {
        char chunk[4096];
        for (ssize_t count; (count = ::read(ends[0], chunk, sizeof chunk)) > 0;)
            drained.append(chunk, static_cast<std::size_t>(count));
    });
    {
        // Both sinks live in this block, so they are gone before the write end is closed and the
        // drain sees end of file.
        auto piped =
            DurableSink::create(std::make_shared<scribalt::ConsoleSink>(scribalt::ConsoleStream::out, false, ends[1]));
        piped->set_pattern("%v");
        const OnDevFull full;
        spdlog::logger logger("both", {piped, full.durable});
        logger.set_error_handler([](const std::string&) {});  // spdlog's own path: /dev/full's failures
        std::atomic<bool> done{false};
        std::thread meddler([&] {
            for (int round = 0; !done.load(); ++round) {
                try {
                    scribalt::flush_all();
                } catch (const IoError&) {
                }
                // A try of its own, so that a failure thrown by flush_all() does not skip the
                // bounded hand-over.
                try {
                    scribalt::hand_over_by(logger, std::chrono::steady_clock::now() + 1ms);
                } catch (const IoError&) {
                }
                const FlushPolicy policy{round % 2 ? spdlog::level::trace : spdlog::level::off, 1ms};
                piped->set_flush_policy(policy);
                full.durable->set_flush_policy(policy);
            }
        });
        std::vector<std::thread> threads;
        for (int writer = 0; writer < writers; ++writer) {
            // `writer` is copied because the loop changes it while the threads run. With `i` it
            // makes each line unique, such as "2 17".
            threads.emplace_back([&, writer] {
                for (int i = 0; i < records; ++i)
                    logger.info("{} {}", writer, i);
            });
        }
        for (auto& thread : threads)
            thread.join();
        done = true;
        meddler.join();
        piped->flush();
        full.durable->set_flush_policy({});
    }
    ::close(ends[1]);
    drain.join();
    ::close(ends[0]);
    // A lost record lowers the number of distinct lines from 12000, a torn one adds lines that
    // nobody wrote, and a repeated one has a count above 1.
    const auto seen = scribalt::testing::line_counts(drained);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(writers * records));
    for (const auto& [line, count] : seen)
        ASSERT_EQ(count, 1) << line;
}

}  // namespace
