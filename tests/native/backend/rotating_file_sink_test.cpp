#include <zelto/rotating_file_sink.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "test_support.hpp"

namespace {

using scribalt::RotatingFileSink;
using scribalt::testing::exited_cleanly;
using scribalt::testing::line_counts;
using scribalt::testing::read_file;
using scribalt::testing::ScratchDir;

std::shared_ptr<spdlog::logger> logger_on(std::shared_ptr<spdlog::sinks::sink> sink)
{
    sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("rotating", std::move(sink));
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);  // each record reaches the file at once, as zelto's loggers have it
    return logger;
}

}  // namespace

// Alone, it is spdlog's sink: the same files with the same records, whatever
// the limits (a record longer than max_size, max_files 0 included).
struct Limits {
    std::size_t max_size;
    std::size_t max_files;
};

class AloneItRotatesAsSpdlogDoes : public ::testing::TestWithParam<Limits> {};

TEST_P(AloneItRotatesAsSpdlogDoes, SameFilesSameRecords)
{
    const auto [max_size, max_files] = GetParam();
    ScratchDir dir;
    {
        auto ours = logger_on(std::make_shared<RotatingFileSink>(dir.file("ours.log"), max_size, max_files));
        auto theirs = logger_on(
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(dir.file("theirs.log"), max_size, max_files));
        for (int i = 0; i < 300; ++i) {
            const std::string record = "record " + std::to_string(i) + std::string(i % 37, 'x');
            ours->info(record);
            theirs->info(record);
        }
    }
    for (std::size_t index = 0; index <= max_files + 1; ++index) {
        SCOPED_TRACE(index);
        const auto name = [&](const std::string& base) {
            return spdlog::sinks::rotating_file_sink_mt::calc_filename(dir.file(base), index);
        };
        ASSERT_EQ(std::filesystem::exists(name("ours.log")), std::filesystem::exists(name("theirs.log")));
        EXPECT_EQ(read_file(name("ours.log")), read_file(name("theirs.log")));
    }
}

INSTANTIATE_TEST_SUITE_P(RotatingFileSink, AloneItRotatesAsSpdlogDoes,
                         ::testing::Values(Limits{64, 2}, Limits{200, 5}, Limits{1000, 3}, Limits{100, 0},
                                           Limits{10, 4}));

// Processes writing one rotation at once (a parent and its forked children)
// rotate it once each time it is full: every record ends up in exactly one
// file, and no file grows much past max_size.
TEST(RotatingFileSink, ProcessesRotatingOneFileTogetherKeepEveryRecord)
{
    constexpr std::size_t max_size = 2048;
    constexpr int processes = 5;
    constexpr int records_each = 3000;
    ScratchDir dir;
    const auto path = dir.file("shared.log");
    auto logger = logger_on(std::make_shared<RotatingFileSink>(path, max_size, 100000));

    std::vector<pid_t> children;
    for (int process = 1; process < processes; ++process) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < records_each; ++i)
                logger->info("{} {}", process, i);
            logger->flush();
            ::_exit(0);  // no destructors: the scratch directory is the parent's
        }
        children.push_back(pid);
    }
    for (int i = 0; i < records_each; ++i)
        logger->info("0 {}", i);
    for (const pid_t child : children)
        ASSERT_TRUE(exited_cleanly(child));
    logger.reset();

    std::string records;
    std::size_t files = 0;
    for (std::size_t index = 0;; ++index) {
        const auto name = spdlog::sinks::rotating_file_sink_mt::calc_filename(path, index);
        if (!std::filesystem::exists(name))
            break;
        ++files;
        const auto content = read_file(name);
        // Each process may add up to a sixteenth of max_size, and a record,
        // before it looks at the file's size again.
        EXPECT_LE(content.size(), max_size + processes * (max_size / 16 + 16)) << name;
        records += content;
    }
    EXPECT_GT(files, 1u);
    const auto seen = line_counts(records);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(processes * records_each));
    for (const auto& [line, count] : seen)
        ASSERT_EQ(count, 1) << line;
}

// A sink that did not rotate writes its next record into the new file, not
// into the one renamed (or deleted by retention) under it: through the
// rotation count that the sinks of a file share, or, without it, by looking
// at the name before each write. (Two sinks of one process stand for two
// processes: each has a descriptor and a mapping of its own.)
class FollowsRotation : public ::testing::TestWithParam<bool> {};

TEST_P(FollowsRotation, TheNextRecordAfterAnotherSinkRotatedGoesToTheNewFile)
{
    const bool shared_count = GetParam();
    ScratchDir dir;
    const auto path = dir.file("app.log");
    if (!shared_count)
        std::filesystem::create_directory(dir.file(".app.log.rotation"));  // where the count's file would be
    auto still = std::make_shared<RotatingFileSink>(path, 1000, 2);
    EXPECT_EQ(still->shares_rotations(), shared_count);
    auto waiting = logger_on(still);
    waiting->info("before");
    auto rotating = logger_on(std::make_shared<RotatingFileSink>(path, 1000, 2));
    for (int i = 0; i < 50; ++i)
        rotating->info("{:03} {}", i, std::string(95, 'x'));  // 100 bytes a line: five rotations
    waiting->info("after");
    const auto newest = read_file(path);
    ASSERT_GE(newest.size(), 6u);
    EXPECT_EQ(newest.substr(newest.size() - 6), "after\n");
    for (const auto* older : {"app.1.log", "app.2.log"})
        EXPECT_EQ(read_file(dir.file(older)).find("after"), std::string::npos) << older;
}

INSTANTIATE_TEST_SUITE_P(RotatingFileSink, FollowsRotation, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedCount" : "LookingAtTheName"; });
