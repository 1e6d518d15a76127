/*
 * Wraps a RecordingSink in MaxSinkLevel and checks what comes through: records up to the maximum,
 * the maximum included, together with formatter changes and flushes.
 */
#include <scribalt/max_sink_level.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "test_support.hpp"

namespace {

using scribalt::spdlog_internal::MaxSinkLevel;
using scribalt::testing::RecordingSink;
using spdlog::level::level_enum;

TEST(MaxSinkLevel, RejectsNullSink) { EXPECT_THROW(MaxSinkLevel(nullptr, spdlog::level::info), std::invalid_argument); }

TEST(MaxSinkLevel, PassesOnlyLevelsUpToMaximum)
{
    auto recorder = std::make_shared<RecordingSink>();
    auto capped = std::make_shared<MaxSinkLevel>(recorder, spdlog::level::warn);
    capped->set_level(spdlog::level::debug);
    EXPECT_EQ(capped->get_sink(), recorder);
    EXPECT_EQ(capped->max_level(), spdlog::level::warn);

    // The logger applies the lower bound, the wrapper the upper one.
    spdlog::logger logger("capped", capped);
    // Open at trace, so that the missing trace record is due to the wrapper's own level, debug,
    // and the missing error and critical to its maximum.
    logger.set_level(spdlog::level::trace);
    scribalt::testing::log_every_level(logger);

    EXPECT_EQ(recorder->levels(),
              (std::vector<level_enum>{spdlog::level::debug, spdlog::level::info, spdlog::level::warn}));
}

TEST(MaxSinkLevel, ForwardsFormattingAndFlush)
{
    auto recorder = std::make_shared<RecordingSink>();
    MaxSinkLevel capped(recorder, spdlog::level::critical);
    spdlog::details::log_msg msg("test", spdlog::level::info, "text");

    capped.set_pattern("pattern:%v");
    // Called without a logger, so no level check comes before the wrapper's own; info lies below
    // the critical maximum and passes.
    capped.log(msg);
    capped.set_formatter(std::make_unique<spdlog::pattern_formatter>("formatter:%v"));
    capped.log(msg);
    capped.flush();

    // Each record shows the format set just before it, so both setters have to reach the inner
    // sink.
    EXPECT_EQ(recorder->text(), "pattern:text\nformatter:text\n");
    EXPECT_EQ(recorder->flushes(), 1);
}

}  // namespace
