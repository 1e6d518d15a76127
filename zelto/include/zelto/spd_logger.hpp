// A logger as handed between zelto and third-party native modules.
//
// This header is installed for other extension modules, so it depends on
// nothing but spdlog's logger and the standard library, and it checks that
// they are compiled from the spdlog and fmt zelto is built with.
#pragma once

#include <memory>
#include <utility>

#include <zelto/spdlog_config.hpp>  // first: the same spdlog and fmt as zelto, or a compile error

#include <spdlog/logger.h>

namespace scribalt {

struct SpdLogger {
    std::shared_ptr<spdlog::logger> logger;

    SpdLogger() = default;
    explicit SpdLogger(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}
};

}  // namespace scribalt
