/*
 * Checks which of two details, the thread and the source location, a pattern, a sink or a whole
 * logger can print. A parameterised suite passes single patterns to details_shown_by_pattern().
 * The DurableSink tests follow the sink's answer as its pattern or formatter is replaced, and the
 * last test merges the answers of a logger's sinks. Where the answer can't be known, both details
 * are expected.
 */
#include <scribalt/shown_details.hpp>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include <scribalt/durable_sink.hpp>
#include <scribalt/logger_factory.hpp>

#include "test_support.hpp"

namespace {

using scribalt::details_shown_by;
using scribalt::details_shown_by_pattern;
using scribalt::LoggerFactory;
using scribalt::RecordDetails;
using scribalt::spdlog_internal::DurableSink;
using scribalt::testing::RecordingSink;
using scribalt::testing::ScratchDir;

constexpr RecordDetails none = RecordDetails::none();
constexpr RecordDetails all = RecordDetails::all();
// The first flag is the thread, the second the location.
constexpr RecordDetails thread_only{true, false};
constexpr RecordDetails location_only{false, true};

struct PatternCase {
    std::string pattern;
    RecordDetails shown;
};

std::ostream& operator<<(std::ostream& out, const PatternCase& c)
{
    return out << '"' << c.pattern << "\" thread " << c.shown.thread << " location " << c.shown.location;
}

class PatternDetails : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternDetails, AreReadAsThePatternFormatterReadsThem)
{
    EXPECT_EQ(details_shown_by_pattern(GetParam().pattern), GetParam().shown) << GetParam();
}

// A '!' after a width means truncation, while in the flag's place it is the function name. In
// "%3!!" the first belongs to the width 3 and the second is the flag, so the location shows; in
// "%3!t" the flag is t. In "[%10!]" the ']' lands in the flag's place and is not a known flag, so
// both details are expected. "%v%5!" ends before its flag and shows neither.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternDetails,
    ::testing::Values(
        // Nothing beyond text, name, level and time.
        PatternCase{"", none}, PatternCase{"[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v", none},
        PatternCase{"%a %A %b %h %B %c %C %D %x %m %d %H %I %M %S %f %F %E %p %r %R %T %X %z %P %L", none},
        PatternCase{"%u %i %o %O", none},
        // Escapes and a pattern's unfinished end.
        PatternCase{"%%t %%s %%!", none}, PatternCase{"%v%", none}, PatternCase{"%v%-", none},
        PatternCase{"%v%=12", none}, PatternCase{"%v%5!", none}, PatternCase{"%v%=10!", none},
        // The thread, padded in each way.
        PatternCase{"%t", thread_only}, PatternCase{"%-8t", thread_only}, PatternCase{"%=10t", thread_only},
        PatternCase{"%3!t", thread_only}, PatternCase{"%-t", thread_only},
        // Each location flag, padded in each way.
        PatternCase{"%@", location_only}, PatternCase{"%s", location_only}, PatternCase{"%-20s", location_only},
        PatternCase{"%g", location_only}, PatternCase{"%5#", location_only}, PatternCase{"%!", location_only},
        PatternCase{"%=10!!", location_only}, PatternCase{"%3!!", location_only}, PatternCase{"%5!s", location_only},
        PatternCase{"%+", location_only},
        // Both, and what is not known for sure.
        PatternCase{"%t %@", all}, PatternCase{"[%10!]", all}, PatternCase{"%=10! %v", all}, PatternCase{"%k", all},
        PatternCase{"%-3k", all}));

TEST(DurableSink, ShowsEverythingUnlessTold)
{
    const auto recorder = std::make_shared<RecordingSink>();
    EXPECT_EQ(DurableSink::create(recorder)->shown_details(), all);
    EXPECT_EQ(DurableSink::create(recorder, none)->shown_details(), none);
}

// Each set_pattern() replaces the earlier answer instead of adding to it: going from "%t %v" back
// to "%v" has to clear the thread again.
TEST(DurableSink, KeepsWhatItShowsTrueThroughItsOwnPatternAndFormatter)
{
    const auto durable = DurableSink::create(std::make_shared<RecordingSink>(), none);
    durable->set_pattern("%t %v");
    EXPECT_EQ(durable->shown_details(), thread_only);
    durable->set_pattern("%v");
    EXPECT_EQ(durable->shown_details(), none);
    // The same "%v" as before, but handed over as a finished formatter, so the answer rises from
    // none to all.
    durable->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    EXPECT_EQ(durable->shown_details(), all);  // a formatter could show anything
}

TEST(DetailsShownBy, ALoggerShowsWhatAnyOfItsSinksShows)
{
    ScratchDir dir;
    const auto built = [&](std::vector<std::string> patterns) {
        LoggerFactory factory;
        for (std::size_t i = 0; i < patterns.size(); ++i)
            factory.add_file_handler(dir.file(std::to_string(i) + ".log"), patterns[i], 0, true);
        return details_shown_by(*factory.build("", false));
    };
    EXPECT_EQ(built({}), none);
    EXPECT_EQ(built({"%v", "[%n] %v"}), none);
    EXPECT_EQ(built({"%v", "%t %v"}), thread_only);
    // The first sink supplies the thread and the third the location; the plain one between them
    // takes nothing away.
    EXPECT_EQ(built({"%-6t %v", "%v", "%s:%# %v"}), all);

    // A sink the back end did not wrap may show anything.
    const spdlog::logger foreign("foreign", std::make_shared<RecordingSink>());
    EXPECT_EQ(details_shown_by(foreign), all);
}

}  // namespace
