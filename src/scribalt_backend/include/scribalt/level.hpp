#pragma once

#include <algorithm>

#include <spdlog/common.h>

namespace scribalt {

// Levels arrive as plain ints in spdlog's numbering (0 trace .. 5 critical,
// 6 off), but callers pass through whatever they were given. spdlog indexes
// tables by level, so every level is clamped into trace..off before use:
// below 0 means trace, above 6 means off.
constexpr spdlog::level::level_enum clamp_level(int level) noexcept
{
    return static_cast<spdlog::level::level_enum>(
        std::clamp(level, static_cast<int>(spdlog::level::trace), static_cast<int>(spdlog::level::off)));
}

}  // namespace scribalt
