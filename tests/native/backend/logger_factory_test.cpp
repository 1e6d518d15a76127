/*
 * Exercises LoggerFactory from its handler calls to what arrives on the streams and in the files.
 * Tests of structure read factory.sinks() and unwrap each sink with dynamic casts: a DurableSink
 * outermost, then a MaxSinkLevel where stdout is capped, then the console or file sink. Tests of
 * output log through a built logger and compare captured text or file content, so capture has to
 * start before logging, and a file's logger and factory are gone before it is read. Tests that
 * change spdlog's process-wide registry put it back at their end.
 */
#include <scribalt/logger_factory.hpp>

#include <array>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <scribalt/max_sink_level.hpp>

#include <zelto/console_sink.hpp>
#include <zelto/file_sink.hpp>
#include <zelto/rotating_file_sink.hpp>

#include "test_support.hpp"

namespace {

using scribalt::ConsoleSink;
using scribalt::ConsoleStream;
using scribalt::FileSink;
using scribalt::LoggerFactory;
using scribalt::RotatingFileSink;
using scribalt::spdlog_internal::DurableSink;
using scribalt::spdlog_internal::MaxSinkLevel;
using scribalt::testing::ScratchDir;
using spdlog::level::level_enum;
using namespace spdlog::sinks;

// ---------------------------------------------------------------------------
// Which sinks each handler adds

// A sink's kind, for instance "stdout colour", "stderr", "file", or
// "capped at warning: stdout".
std::string kind_of(const sink& bare)
{
    // The cap is a sink of its own with the real one inside, so the function calls itself on the
    // inner sink and puts the limit in front.
    if (const auto* capped = dynamic_cast<const MaxSinkLevel*>(&bare)) {
        const auto max_level = spdlog::level::to_string_view(capped->max_level());
        return "capped at " + std::string(max_level.data(), max_level.size()) + ": " + kind_of(*capped->get_sink());
    }
    if (const auto* console = dynamic_cast<const ConsoleSink*>(&bare))
        return std::string(console->stream() == ConsoleStream::out ? "stdout" : "stderr")
            + (console->colored() ? " colour" : "");
    // typeid matches the exact type, unlike the casts above, so a class derived from FileSink
    // would not pass as a plain file sink.
    if (typeid(bare) == typeid(FileSink))
        return "file";
    if (typeid(bare) == typeid(RotatingFileSink))
        return "rotating file";
    // An unknown type yields its implementation-defined name, so the failure message shows what
    // was found.
    return typeid(bare).name();
}

struct ExpectedSink {
    std::string kind;
    level_enum level;
};

// Every sink comes wrapped in a DurableSink, which carries its level.
void expect_sink(const std::shared_ptr<sink>& outer, const ExpectedSink& expected)
{
    const auto* durable = dynamic_cast<const DurableSink*>(outer.get());
    // ASSERT_NE returns from this helper only. That protects the dereferences below, while the
    // calling test goes on with its next sink.
    ASSERT_NE(durable, nullptr) << typeid(*outer).name();
    EXPECT_EQ(durable->level(), expected.level);
    EXPECT_EQ(kind_of(*durable->get_sink()), expected.kind);
}

TEST(LoggerFactory, HandlersAddTheirSinksInOrder)
{
    ScratchDir dir;
    LoggerFactory factory;
    // Mind the argument order: add_stdout_handler takes the minimum first, add_console_handler the
    // maximum. So (1, 3) caps stdout at 3, and (2, 1) caps it at 2.
    factory.set_level(1)
        .add_stdout_handler(true, "%v", 1, 3)
        .add_stdout_handler(false, "%v", -3, 9)
        .add_stderr_handler(true, "%v", 4)
        .add_stderr_handler(false, "%v", 9)
        .add_console_handler(true, "%v", 2, 1)
        .add_console_handler(false, "%v", 3, 0)
        .add_basic_console_handler(true, "%v", 2)
        .add_basic_console_handler(false, "%v", -1)
        .add_file_handler(dir.file("plain.log"), "%v", 5, false)
        .add_rotating_file_handler(dir.file("rotating.log"), 1024, 3, "%v", 3);

    using spdlog::level::critical, spdlog::level::debug, spdlog::level::err, spdlog::level::info, spdlog::level::off,
        spdlog::level::trace, spdlog::level::warn;
    // Ten calls give twelve sinks, because add_console_handler adds a stdout and a stderr sink.
    // For (2, 1) stdout runs from debug (1) to info (2), and stderr starts one above the maximum,
    // at warn (3). Levels outside 0 to 6 are clamped: -3 becomes trace, 9 becomes off.
    const std::vector<ExpectedSink> expected{
        {"capped at warning: stdout colour", debug},
        {"capped at off: stdout", trace},
        {"stderr colour", err},
        {"stderr", off},
        {"capped at info: stdout colour", debug},
        {"stderr colour", warn},
        {"capped at warning: stdout", trace},
        {"stderr", err},
        {"stdout colour", info},
        {"stdout", trace},
        {"file", critical},
        {"rotating file", warn},
    };
    // Has to stop the test on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(factory.sinks().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("sink " + std::to_string(i));
        expect_sink(factory.sinks()[i], expected[i]);
    }

    const auto logger = factory.build("scribalt.types", false);
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->name(), "scribalt.types");
    EXPECT_EQ(logger->level(), debug);
    // Compares shared pointers, so the logger must hold the factory's own sink objects and not
    // copies. The colour tests rely on this: they change sinks through the factory and then log
    // through the logger.
    EXPECT_EQ(logger->sinks(), factory.sinks());
}

TEST(LoggerFactory, ClampsOutOfRangeLevels)
{
    // Both ends of int are included, so the clamp has to compare before it converts: everything
    // below 0 ends at trace, everything above 6 at off.
    const std::vector<std::pair<int, level_enum>> cases{
        {INT_MIN, spdlog::level::trace}, {-3, spdlog::level::trace}, {0, spdlog::level::trace},
        {4, spdlog::level::err},         {6, spdlog::level::off},    {9, spdlog::level::off},
        {INT_MAX, spdlog::level::off},
    };
    for (const auto& [requested, expected] : cases) {
        SCOPED_TRACE(requested);
        // A fresh factory for each case keeps the stderr sink at index 0 and the capped stdout
        // sink at index 1.
        LoggerFactory factory;
        factory.set_level(requested)
            .add_stderr_handler(false, "%v", requested)
            .add_stdout_handler(false, "%v", requested, requested);
        EXPECT_EQ(factory.build("scribalt.clamp", false)->level(), expected);
        EXPECT_EQ(factory.sinks()[0]->level(), expected);
        EXPECT_EQ(factory.sinks()[1]->level(), expected);
        // The level sits on the outer DurableSink, the maximum on the MaxSinkLevel inside it, so
        // both places are checked. A reference cast throws std::bad_cast on the wrong type, which
        // fails the test without a null check.
        const auto& durable = dynamic_cast<const DurableSink&>(*factory.sinks()[1]);
        EXPECT_EQ(dynamic_cast<const MaxSinkLevel&>(*durable.get_sink()).max_level(), expected);
    }
}

TEST(LoggerFactory, StartsAtInfoAndBuildsEmptyLoggers)
{
    LoggerFactory factory;
    const auto logger = factory.build("scribalt.empty", false);
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->level(), spdlog::level::info);
    EXPECT_TRUE(logger->sinks().empty());
}

TEST(LoggerFactory, MovedFactoryKeepsItsSinksAndLevel)
{
    LoggerFactory original;
    original.set_level(4).add_stderr_handler(false, "%v", 0);
    // Kept from before the moves, so that the last check can compare the sink by identity.
    const auto sink = original.sinks().at(0);

    LoggerFactory moved(std::move(original));
    LoggerFactory assigned;
    // Goes through move construction and then move assignment, so a level or sink lost in either
    // step shows up in the built logger.
    assigned = std::move(moved);

    const auto logger = assigned.build("scribalt.moved", false);
    EXPECT_EQ(logger->level(), spdlog::level::err);
    EXPECT_EQ(logger->sinks(), std::vector<std::shared_ptr<spdlog::sinks::sink>>{sink});
}

// ---------------------------------------------------------------------------
// What reaches standard output and standard error

struct ConsoleSplitCase {
    // Highest level that still goes to stdout; stderr takes over above it.
    int max_stdout_level;
    // Lowest level written to either stream.
    int min_level;
    const char* expected_stdout;
    const char* expected_stderr;
};

class ConsoleSplit : public ::testing::TestWithParam<ConsoleSplitCase> {};

TEST_P(ConsoleSplit, RoutesLevelsBetweenStdoutAndStderr)
{
    const auto& param = GetParam();
    for (const bool color : {false, true}) {
        SCOPED_TRACE(color ? "colour" : "plain");
        LoggerFactory factory;
        // The logger itself lets everything through at level 0, so the split comes from the
        // handler's two sinks alone.
        factory.set_level(0).add_console_handler(color, "%v", param.max_stdout_level, param.min_level);
        const auto logger = factory.build("scribalt.console", false);

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Writes one record for each level from 0 to 5, with the level's number as its text, so
        // the captured digits tell which levels arrived.
        scribalt::testing::log_every_level(*logger);
        const auto out = ::testing::internal::GetCapturedStdout();
        const auto err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(out, param.expected_stdout);
        EXPECT_EQ(err, param.expected_stderr);
    }
}

// In the first case 0 falls below the minimum, 1 and 2 go to stdout and 3 to 5 to stderr. With a
// maximum of 5 or 6 no level is left for stderr. In the case {1, 3} stderr starts at the minimum
// 3, not at 2, so it begins at the larger of maximum + 1 and minimum.
INSTANTIATE_TEST_SUITE_P(LoggerFactory, ConsoleSplit,
                         ::testing::Values(ConsoleSplitCase{2, 1, "1\n2\n", "3\n4\n5\n"},
                                           ConsoleSplitCase{5, 0, "0\n1\n2\n3\n4\n5\n", ""},
                                           ConsoleSplitCase{6, 0, "0\n1\n2\n3\n4\n5\n", ""},
                                           // Nothing for stdout when its maximum lies below the minimum.
                                           ConsoleSplitCase{1, 3, "", "3\n4\n5\n"},
                                           // Out-of-range levels are clamped first.
                                           ConsoleSplitCase{9, -3, "0\n1\n2\n3\n4\n5\n", ""},
                                           ConsoleSplitCase{-3, 9, "", ""}));

TEST(LoggerFactory, StdoutAndStderrHandlersWriteToTheirStreams)
{
    LoggerFactory factory;
    // Separate handlers do not divide the levels between them: record 5 is written by the stderr
    // handler and again by the basic console handler, while record 0 lies below all three minimums
    // and appears nowhere.
    factory.set_level(0)
        .add_stdout_handler(false, "out:%v", 1, 3)
        .add_stderr_handler(false, "err:%v", 4)
        .add_basic_console_handler(false, "basic:%v", 5);
    const auto logger = factory.build("scribalt.streams", false);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    scribalt::testing::log_every_level(*logger);
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, "out:1\nout:2\nout:3\nbasic:5\n");
    EXPECT_EQ(err, "err:4\nerr:5\n");
}

// ---------------------------------------------------------------------------
// Colours

// Captured streams are no terminal, so colour is forced on the factory's sinks.
void force_colors(const LoggerFactory& factory)
{
    for (const auto& sink : factory.sinks()) {
        // The reference cast insists on the DurableSink wrapper and throws if it is absent. The
        // raw pointer stays valid because the factory's sinks own the inner ones.
        auto* target = dynamic_cast<const DurableSink&>(*sink).get_sink().get();
        // Only some sinks carry a cap, so it is peeled off when present; otherwise target already
        // is the innermost sink.
        if (const auto* capped = dynamic_cast<const MaxSinkLevel*>(target)) {
            target = capped->get_sink().get();
        }
        // File sinks fail this cast and are passed over.
        if (auto* console = dynamic_cast<ConsoleSink*>(target)) {
            console->set_color_mode(spdlog::color_mode::always);  // no effect on plain ones
        }
    }
}

// Escape sequences expected when no colour is set, indexed by level from trace (0) to critical
// (5).
const std::array<std::string, 6> default_codes{"\033[37m",        "\033[36m",        "\033[32m",
                                               "\033[33m\033[1m", "\033[31m\033[1m", "\033[1m\033[41m"};

struct ColorCase {
    // Becomes part of the test's name, so it must be unique in the suite and made of letters,
    // digits and underscores only.
    const char* name;
    // Each inner array holds the arguments of one set_colors call, from trace to critical; an
    // empty list means no call at all.
    std::vector<std::array<int, 6>> calls;
    // Sequence expected in front of each level's name once all the calls are made.
    std::array<std::string, 6> expected;
};

class Colors : public ::testing::TestWithParam<ColorCase> {};

TEST_P(Colors, ApplyToColourSinksAddedBeforeAndAfter)
{
    const auto& param = GetParam();
    LoggerFactory factory;
    // Added before set_colors on purpose: the colours have to reach a sink that already exists,
    // here through its DurableSink and MaxSinkLevel wrappers.
    factory.set_level(0).add_stdout_handler(true, "%^%l%$", 0, 5);
    for (const auto& c : param.calls) {
        factory.set_colors(c[0], c[1], c[2], c[3], c[4], c[5]);
    }
    // These come after set_colors, so the factory has to remember the colours for later sinks. The
    // plain sink shows that they leave it untouched.
    factory.add_basic_console_handler(true, "%^%l%$", 0).add_basic_console_handler(false, "%^%l%$", 0);
    force_colors(factory);
    const auto logger = factory.build("scribalt.colors", false);

    ::testing::internal::CaptureStdout();
    scribalt::testing::log_every_level(*logger);
    const auto out = ::testing::internal::GetCapturedStdout();

    // Per record: the capped sink added before set_colors, the colour sink
    // added after it, the plain sink.
    const std::array<std::string, 6> names{"trace", "debug", "info", "warning", "error", "critical"};
    std::string expected;
    for (std::size_t level = 0; level < names.size(); ++level) {
        // The pattern puts only the level name between the colour marks, so in the untouched case
        // info gives "\033[32minfo\033[m" and a newline, twice, and then a bare "info" line.
        const auto colored = param.expected[level] + names[level] + "\033[m\n";
        expected += colored + colored + names[level] + "\n";
    }
    EXPECT_EQ(out, expected);
}

// Values 30 to 37 and 90 to 97 become a basic foreground code, and other values from 0 to 255
// become a palette entry: 31 gives "\033[31m", 38 gives "\033[38;5;38m". Anything else leaves that
// level's colour as it was. In the last case debug goes from 32 to 33, info ignores 300 and keeps
// its default, and trace keeps the 31 of the first call.
INSTANTIATE_TEST_SUITE_P(
    LoggerFactory, Colors,
    ::testing::Values(ColorCase{"Untouched", {}, default_codes},
                      ColorCase{"MinusOneKeepsDefaults", {{-1, -1, -1, -1, -1, -1}}, default_codes},
                      ColorCase{"BasicForeground",
                                {{30, 37, 90, 97, 31, 94}},
                                {"\033[30m", "\033[37m", "\033[90m", "\033[97m", "\033[31m", "\033[94m"}},
                      ColorCase{"Palette",
                                {{0, 29, 38, 89, 98, 255}},
                                {"\033[38;5;0m", "\033[38;5;29m", "\033[38;5;38m", "\033[38;5;89m", "\033[38;5;98m",
                                 "\033[38;5;255m"}},
                      ColorCase{"OutOfRangeIgnored", {{256, -2, 1000, INT_MIN, INT_MAX, -1}}, default_codes},
                      ColorCase{"LaterCallsKeepEarlierColours",
                                {{31, 32, -1, -1, -1, -1}, {-1, 33, 300, -1, -1, 200}},
                                {"\033[31m", "\033[33m", "\033[32m", "\033[33m\033[1m", "\033[31m\033[1m",
                                 "\033[38;5;200m"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggerFactory, ColorsReachStderrSinks)
{
    LoggerFactory factory;
    // The maximum of -1 is clamped to 0, so the console handler's stdout sink takes trace only and
    // its stderr sink takes the error record.
    factory.set_level(0).add_stderr_handler(true, "%^%l%$", 0).add_console_handler(true, "%^%l%$", -1, 0);
    factory.set_colors(90, 91, 92, 93, 94, 95);
    force_colors(factory);
    const auto logger = factory.build("scribalt.colors.stderr", false);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    logger->error("");
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, "");
    // Two identical lines, one from each stderr sink; 94 is the fifth argument of set_colors, the
    // one for error.
    EXPECT_EQ(err, "\033[94merror\033[m\n\033[94merror\033[m\n");
}

// ---------------------------------------------------------------------------
// Files

struct FileModeCase {
    bool overwrite;
    const char* expected;
};

class FileMode : public ::testing::TestWithParam<FileModeCase> {};

TEST_P(FileMode, TruncatesOrAppends)
{
    ScratchDir dir;
    const auto path = dir.file("app.log");
    // Existing content is what tells the two modes apart: truncating loses this line, appending
    // keeps it in front.
    scribalt::testing::write_file(path, "old\n");
    {
        // The inner block ends the factory, and the logger is a temporary, so nothing holds the
        // file any more when it is read.
        LoggerFactory factory;
        factory.set_level(0).add_file_handler(path, "%v", 0, GetParam().overwrite);
        factory.build("scribalt.file", false)->info("new");
    }
    EXPECT_EQ(scribalt::testing::read_file(path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(LoggerFactory, FileMode,
                         ::testing::Values(FileModeCase{true, "new\n"}, FileModeCase{false, "old\nnew\n"}));

TEST(LoggerFactory, FileHandlerHonoursItsLevel)
{
    ScratchDir dir;
    const auto path = dir.file("levels.log");
    {
        LoggerFactory factory;
        // The logger passes every level, so only the handler's own level 3 drops trace, debug and
        // info.
        factory.set_level(0).add_file_handler(path, "%l %v", 3, true);
        scribalt::testing::log_every_level(*factory.build("scribalt.file.level", false));
    }
    EXPECT_EQ(scribalt::testing::read_file(path), "warning 3\nerror 4\ncritical 5\n");
}

TEST(LoggerFactory, RotatingFileHandlerRotates)
{
    ScratchDir dir;
    {
        LoggerFactory factory;
        // Six lines of 10 bytes fit into 64 bytes. The live file and two older ones thus hold at
        // most 18 of the 30 records, and the earliest must be dropped.
        factory.set_level(0).add_rotating_file_handler(dir.file("app.log"), 64, 2, "%v", 0);
        const auto logger = factory.build("scribalt.rotating", false);
        // Starting at 10 keeps each number at two digits, and so each line at the same length.
        for (int i = 10; i < 40; ++i) {
            logger->info("record-{}", i);  // 10 bytes per line
        }
    }
    const auto newest = scribalt::testing::read_file(dir.file("app.log"));
    const auto older = scribalt::testing::read_file(dir.file("app.1.log"));
    const auto oldest = scribalt::testing::read_file(dir.file("app.2.log"));
    // The limit of 2 counts the rotated files, not the live one, so a third rotated file must not
    // exist.
    EXPECT_FALSE(std::filesystem::exists(dir.file("app.3.log")));
    for (const auto* content : {&newest, &older, &oldest}) {
        EXPECT_FALSE(content->empty());
        EXPECT_LE(content->size(), 64u);
    }
    // Together the files hold an unbroken run of the latest records.
    std::string expected_tail;
    // Rebuilds the tail backwards from the last record, 39, until it is as long as the three files
    // together. The check therefore does not depend on how many records each file holds, yet a
    // gap, a repeat or a wrong order still fails it.
    for (int i = 39; expected_tail.size() < oldest.size() + older.size() + newest.size(); --i) {
        expected_tail = "record-" + std::to_string(i) + "\n" + expected_tail;
    }
    EXPECT_EQ(oldest + older + newest, expected_tail);
}

TEST(LoggerFactory, FailedHandlerLeavesFactoryUnchanged)
{
    ScratchDir dir;
    // A regular file stands where the log's parent directory should be, so the directory cannot be
    // created, whatever the user's permissions.
    const auto not_a_directory = dir.file("file");
    scribalt::testing::write_file(not_a_directory, "");
    LoggerFactory factory;
    factory.add_stderr_handler(false, "%v", 0);

    EXPECT_THROW(factory.add_file_handler(not_a_directory + "/app.log", "%v", 0, true),
                 std::filesystem::filesystem_error);
    EXPECT_THROW(factory.add_rotating_file_handler(not_a_directory + "/app.log", 64, 2, "%v", 0),
                 std::filesystem::filesystem_error);
    // These two paths could be opened; it is the limits that are refused, a size of 0 here and a
    // count of 200001 below, with spdlog's own exception type.
    EXPECT_THROW(factory.add_rotating_file_handler(dir.file("app.log"), 0, 2, "%v", 0), spdlog::spdlog_ex);
    EXPECT_THROW(factory.add_rotating_file_handler(dir.file("app.log"), 64, 200001, "%v", 0), spdlog::spdlog_ex);
    // Only the stderr sink from before the failures is left, so a handler that throws adds
    // nothing.
    EXPECT_EQ(factory.sinks().size(), 1u);
}

TEST(LoggerFactory, FilesCloseOnceLoggerAndFactoryAreGone)
{
    ScratchDir dir;
    const std::array paths{dir.file("plain.log"), dir.file("rotating.log")};
    // A unique_ptr lets the test end the factory's life at a chosen point with reset().
    const auto make_factory = [&] {
        auto factory = std::make_unique<LoggerFactory>();
        factory->add_file_handler(paths[0], "%v", 0, true).add_rotating_file_handler(paths[1], 1024, 2, "%v", 0);
        return factory;
    };
    const auto expect_open = [&](bool open) {
        for (const auto& path : paths) {
            EXPECT_EQ(scribalt::testing::is_open_in_process(path), open) << path;
        }
    };

    // Factory dropped first, then the logger.
    auto factory = make_factory();
    // Factory and logger share ownership of the sinks, so the files stay open until the second of
    // them goes, in either order.
    auto logger = factory->build("scribalt.lifetime", false);
    factory.reset();
    expect_open(true);
    logger.reset();
    expect_open(false);

    // Logger dropped first, then the factory.
    factory = make_factory();
    logger = factory->build("scribalt.lifetime", false);
    logger.reset();
    expect_open(true);
    factory.reset();
    expect_open(false);
}

// ---------------------------------------------------------------------------
// spdlog's own registry

TEST(LoggerFactory, BuildsOutsideSpdlogRegistryByDefault)
{
    LoggerFactory factory;
    const auto logger = factory.build("scribalt.local", false);
    EXPECT_EQ(spdlog::get("scribalt.local"), nullptr);
}

TEST(LoggerFactory, RegisterGloballyReplacesSpdlogEntry)
{
    LoggerFactory factory;
    const auto first = factory.build("scribalt.global", true);
    // The first logger takes the name in spdlog's registry; building again under it must replace
    // the entry, where spdlog::register_logger would throw on a name in use.
    EXPECT_EQ(spdlog::get("scribalt.global"), first);
    const auto second = factory.build("scribalt.global", true);
    EXPECT_EQ(spdlog::get("scribalt.global"), second);
    // spdlog's registry owns its loggers, so without this the second one would outlive the test.
    spdlog::drop("scribalt.global");
}

TEST(LoggerFactory, RegisterGloballyUnderDefaultNameReplacesSpdlogDefault)
{
    // Holds the old default so that it survives being replaced and can be put back at the end for
    // later tests.
    const auto previous = spdlog::default_logger();
    LoggerFactory factory;
    const auto logger = factory.build(previous->name(), true);
    EXPECT_EQ(spdlog::default_logger(), logger);
    EXPECT_EQ(spdlog::get(previous->name()), logger);
    spdlog::set_default_logger(previous);
}

}  // namespace
