// A logger as handed between zelto and third-party native modules.
//
// This header is installed for other extension modules, so it depends on
// nothing but spdlog's logger and the standard library.
#pragma once

#include <memory>
#include <utility>

#include <spdlog/logger.h>

namespace scribalt {

struct SpdLogger {
    std::shared_ptr<spdlog::logger> logger;

    SpdLogger() = default;
    explicit SpdLogger(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}
};

}  // namespace scribalt
