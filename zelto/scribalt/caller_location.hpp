// The Python source location that a log record reports.
//
// Both lookups take the GIL themselves (ensure on entry, release on exit),
// so they may be called with or without it. The strings of the result point
// into code objects of frames that are still executing, or at static
// literals, and stay valid while the caller's Python frames run.
#pragma once

#include <spdlog/common.h>

namespace scribalt::py {

// For the level methods: the caller of the Python function that logged,
// passing over module-level code on the way out.
spdlog::source_loc caller_location() noexcept;

// For records of the standard logging package: the function that called
// into the logging package, passing over its frames and module-level code.
spdlog::source_loc logging_caller_location() noexcept;

}  // namespace scribalt::py
