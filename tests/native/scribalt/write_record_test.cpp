// write_record(): a record whose writer says who made it, when and where,
// as the standard logging package's records do.
#include <sink_output.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include <scribalt/scribalt.hpp>

namespace scribalt::py {
namespace {

using namespace std::chrono_literals;

// Gives each test a log file of its own, named after the process and the test, and removes it
// afterwards.
class WriteRecord : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(path_); }

    // A logger built as the module builds them: its file sink wrapped in a
    // DurableSink.
    std::shared_ptr<spdlog::logger> file_logger(const std::string& pattern, int level = spdlog::level::trace)
    {
        // The logger itself is set to trace, so whether a record is written depends on the sink's
        // level alone.
        LoggerFactory factory;
        factory.set_level(spdlog::level::trace).add_file_handler(path_.string(), pattern, level, true);
        return factory.build("write-record", false);
    }

    // No test here flushes before calling this, so they all count on a record being in the file
    // once write_record() has returned.
    std::vector<std::string> lines() const
    {
        std::ifstream in(path_);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }

    // The text is passed as a view, so the caller's string has to outlive the write.
    static RecordFields record(std::string_view text, spdlog::level::level_enum level = spdlog::level::info)
    {
        // The 17ns make the fraction .250000017, which would lose its last digits if the time were
        // cut to milli- or microseconds on the way.
        const auto created = spdlog::log_clock::time_point(1700000000s + 250ms + 17ns);
        return {"uvicorn.access", created, 4242, {"/srv/app/views.py", 31, "index"}, level, text};
    }

    std::filesystem::path path_ = std::filesystem::temp_directory_path()
        / ("write-record-" + std::to_string(::getpid()) + "-"
           + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
};

// The values differ from what the logger would fill in itself: its name is "write-record", and
// 4242 stands in for the calling thread's id. %s prints the file's base name, %g the full path.
TEST_F(WriteRecord, TheRecordsOwnNameTimeThreadAndLocationReachThePattern)
{
    const auto logger = file_logger("%n|%t|%E.%F|%s|%g|%#|%!|%l|%v");
    write_record(*logger, record("GET / 200"));
    EXPECT_EQ(lines(),
              std::vector<std::string>{
                  "uvicorn.access|4242|1700000000.250000017|views.py|/srv/app/views.py|31|index|info|GET / 200"});
}

TEST_F(WriteRecord, SinksAboveTheRecordsLevelAreSkipped)
{
    const auto logger = file_logger("%l %v", spdlog::level::warn);
    write_record(*logger, record("dropped", spdlog::level::info));
    write_record(*logger, record("kept", spdlog::level::err));
    EXPECT_EQ(lines(), std::vector<std::string>{"error kept"});
}

// A sink that fails every write, as a file on a full disk does.
class FailingSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg&) override { throw std::runtime_error("disk full"); }
    void flush_() override {}
};

TEST_F(WriteRecord, AFailingSinkKeepsNoOtherFromTheRecordAndItsFailurePropagates)
{
    const auto file = file_logger("%v");
    // The failing sink comes first, so the file is reached only if write_record() carries on after
    // the exception and rethrows it later.
    spdlog::logger logger("both", {std::make_shared<FailingSink>(), file->sinks().front()});
    EXPECT_THROW(write_record(logger, record("still written")), std::runtime_error);
    EXPECT_EQ(lines(), std::vector<std::string>{"still written"});
}

// Threads write records of their own, each pointing at its own text, into
// the same sinks (under ThreadSanitizer in scripts/run-sanitized).
TEST_F(WriteRecord, ThreadsWritingTogetherKeepEveryRecordWhole)
{
    constexpr int threads = 8;
    constexpr int records = 5000;
    const auto logger = file_logger("%t %v");
    std::vector<std::thread> writers;
    for (int number = 0; number < threads; ++number) {
        // The number is captured by value because the loop changes it while earlier threads run;
        // the logger can be a reference since all threads are joined before it goes away.
        writers.emplace_back([&logger, number] {
            for (int i = 0; i < records; ++i) {
                // The length varies with i, which makes mixed or cut lines detectable: record 100
                // has 100 % 97 = 3 and reads "100 xxx".
                const std::string text = std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 97), 'x');
                RecordFields fields = record(text);
                // Replaces the fixed id, so that %t prints the writer's number for the check
                // below.
                fields.thread_id = static_cast<std::size_t>(number);
                write_record(*logger, fields);
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();

    std::map<int, int> next;  // thread -> the record it wrote next
    const std::vector<std::string> written = lines();
    ASSERT_EQ(written.size(), static_cast<std::size_t>(threads * records));
    for (const std::string& line : written) {
        // Parsing stops at the first space: "3 100 xxx" gives number 3, rest "100 xxx" and i 100.
        const int number = std::stoi(line);
        const std::string rest = line.substr(line.find(' ') + 1);
        const int i = std::stoi(rest);
        // Threads may interleave freely, but each one's records must appear in order. The counter
        // starts at 0 for a new thread, so a lost, repeated or swapped record breaks the equality.
        EXPECT_EQ(i, next[number]++) << line;
        EXPECT_EQ(rest, std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 97), 'x'));
    }
}

}  // namespace
}  // namespace scribalt::py
