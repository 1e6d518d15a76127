#include <scribalt/durable_sink.hpp>
#include <scribalt/logger_factory.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using scribalt::FlushPolicy;
using scribalt::LoggerFactory;
using scribalt::spdlog_internal::DurableSink;
using scribalt::testing::exited_cleanly;
using scribalt::testing::line_counts;
using scribalt::testing::read_file;
using scribalt::testing::ScratchDir;

}  // namespace

// exit() flushes every stdio stream without its lock. Children that end with
// records waiting, at moments spread around the flusher's first hand-over,
// each write them exactly once: before, about one child in three hundred had
// its records written twice, by the flusher and by exit() at the same time.
TEST(DurableSinkAtExit, WaitingRecordsAreHandedOverOnceHoweverExitMeetsTheFlusher)
{
#if defined(__SANITIZE_THREAD__)
    constexpr int children = 10;  // ThreadSanitizer sleeps a second in an exit() with threads running
#else
    constexpr int children = 1000;
#endif
    constexpr int records_each = 20;
    ScratchDir dir;
    const auto path = dir.file("exit.log");
    auto logger = LoggerFactory().set_level(0).add_file_handler(path, "%v", 0, false).build("exit", false);
    const FlushPolicy fast{spdlog::level::off, 2ms};  // the flusher wakes every millisecond
    for (const auto& sink : logger->sinks())
        std::dynamic_pointer_cast<DurableSink>(sink)->set_flush_policy(fast);

    for (int child = 0; child < children; ++child) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < records_each; ++i)
                logger->info("{} {}", child, i);
            std::this_thread::sleep_for(std::chrono::microseconds(30 * (child % 100)));  // 0 to 3 ms
            std::exit(0);
        }
        ASSERT_TRUE(exited_cleanly(pid));
    }

    const auto seen = line_counts(read_file(path));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(children * records_each));
    for (const auto& [line, count] : seen)
        ASSERT_EQ(count, 1) << line;
}
