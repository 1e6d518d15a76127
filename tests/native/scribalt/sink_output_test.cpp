/*
 * Tests how sinks are told apart as consoles and how one message reaches them in two forms.
 * is_console_sink() has to recognise the back end's own console sink, also beneath nested
 * MaxSinkLevel wrappers. write_to_sinks() relies on the same distinction: consoles get the styled
 * text if there is one, other sinks the plain text. The WriteToSinks tests send both forms through
 * one logger, then compare the captured stdout with the contents of a temporary file.
 */
#include <sink_output.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <scribalt/max_sink_level.hpp>

#include <zelto/console_sink.hpp>

namespace scribalt::py {
namespace {

using spdlog_internal::MaxSinkLevel;
using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

// The default cap is the highest severity, so it holds no message back and tests the wrapping
// alone.
SinkPtr capped(SinkPtr sink, spdlog::level::level_enum max_level = spdlog::level::critical)
{
    return std::make_shared<MaxSinkLevel>(std::move(sink), max_level);
}

// The process id keeps test processes running side by side from sharing a file.
std::filesystem::path temporary_file(const char* name)
{
    return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()) + ".log");
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(IsConsoleSink, KnowsTheBackEndsConsoleSinks)
{
    for (const auto stream : {scribalt::ConsoleStream::out, scribalt::ConsoleStream::err}) {
        for (const bool colored : {true, false}) {
            EXPECT_TRUE(is_console_sink(std::make_shared<scribalt::ConsoleSink>(stream, colored)));
        }
    }
    // Also one whose process had no standard descriptors: it writes nowhere.
    EXPECT_TRUE(is_console_sink(std::make_shared<scribalt::ConsoleSink>(scribalt::ConsoleStream::out, true, -1)));
}

TEST(IsConsoleSink, RefusesSpdlogsConsolesAndOtherSinks)
{
    // The back end makes none of spdlog's console sinks (they write through stdio streams).
    EXPECT_FALSE(is_console_sink(std::make_shared<spdlog::sinks::stdout_color_sink_mt>()));
    EXPECT_FALSE(is_console_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    EXPECT_FALSE(is_console_sink(std::make_shared<spdlog::sinks::null_sink_mt>()));
    // The file sink creates this file when constructed, hence the removal below.
    const auto path = temporary_file("console-test");
    EXPECT_FALSE(is_console_sink(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), true)));
    std::filesystem::remove(path);
}

// The last case shows that a cap doesn't itself count as a console: the answer comes from the
// innermost sink.
TEST(IsConsoleSink, LooksThroughAnyDepthOfCaps)
{
    const SinkPtr console = std::make_shared<scribalt::ConsoleSink>(scribalt::ConsoleStream::out, false);
    EXPECT_TRUE(is_console_sink(capped(console)));
    EXPECT_TRUE(is_console_sink(capped(capped(capped(console)))));
    EXPECT_FALSE(is_console_sink(capped(capped(std::make_shared<spdlog::sinks::null_sink_mt>()))));
}

class WriteToSinks : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove(path_); }

    SinkPtr file_sink()
    {
        // Passing true truncates the file, so a leftover from an earlier run can't upset the exact
        // comparisons.
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path_.string(), true);
        sink->set_pattern("%v");
        return sink;
    }

    // The "console " prefix proves that a captured line was formatted by this sink's own pattern.
    static SinkPtr console_sink()
    {
        auto sink = std::make_shared<scribalt::ConsoleSink>(scribalt::ConsoleStream::out, false);
        sink->set_pattern("console %v");
        return sink;
    }

    // Offers both texts at once, so what each sink prints reveals which one it was given. The
    // flush is needed because the tests read the file while the logger still holds it open, when
    // the text could still sit in the stdio buffer.
    void write(spdlog::logger& logger, spdlog::level::level_enum level)
    {
        const std::string_view styled = "styled";
        write_to_sinks(logger, level, spdlog::source_loc{}, "plain", &styled);
        logger.flush();
    }

    std::filesystem::path path_ = temporary_file("write-to-sinks");
};

TEST_F(WriteToSinks, CappedConsolesGetTheStyledTextCappedFilesThePlainText)
{
    spdlog::logger logger("caps", {capped(capped(console_sink())), capped(file_sink())});
    ::testing::internal::CaptureStdout();
    write(logger, spdlog::level::info);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "console styled\n");
    EXPECT_EQ(read_file(path_), "plain\n");
}

// Each sink takes one of the two messages. The info message passes the console's cap of info but
// is below the file's level warn; the err message exceeds the cap but reaches the file. A sink
// that took both would show two lines.
TEST_F(WriteToSinks, SkipsSinksAboveTheLevelAndHonoursCaps)
{
    const SinkPtr console = capped(console_sink(), spdlog::level::info);
    const SinkPtr file = file_sink();
    file->set_level(spdlog::level::warn);
    spdlog::logger logger("levels", {console, file});
    ::testing::internal::CaptureStdout();
    write(logger, spdlog::level::info);
    write(logger, spdlog::level::err);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "console styled\n");
    EXPECT_EQ(read_file(path_), "plain\n");
}

// Leaving out the last argument means there is no styled text, so even the console falls back to
// "plain". The source location given here leaves no trace, as neither pattern prints it.
TEST_F(WriteToSinks, WithoutStyledTextEverySinkGetsThePlainText)
{
    spdlog::logger logger("plain", {console_sink(), file_sink()});
    ::testing::internal::CaptureStdout();
    write_to_sinks(logger, spdlog::level::info, spdlog::source_loc{"f.py", 3, "g"}, "plain");
    logger.flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "console plain\n");
    EXPECT_EQ(read_file(path_), "plain\n");
}

}  // namespace
}  // namespace scribalt::py
