#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace scribalt {

// Process-wide lookup of loggers. All functions are thread-safe.
//
// The default logger is the only logger this registry keeps alive. Named
// loggers are held weakly: once their last holder lets go they disappear
// from here too, and their files close.
class LoggerRegistry {
public:
    LoggerRegistry() = delete;

    // Makes `logger` the default. A null pointer restores the initial default,
    // a colour console logger on standard output named "" that is created on
    // first use.
    static void set_default(std::shared_ptr<spdlog::logger> logger);

    // The current default logger; never null. Cheap enough to call per record:
    // one atomic load, no lock, no allocation.
    static std::shared_ptr<spdlog::logger> default_logger();

    // The empty name gives the default logger. Any other name gives the
    // logger most recently built (or track()ed) under that name while it is
    // alive; an earlier one of the same name does not come back when it dies.
    // For an unknown or dead name: the default logger if
    // `fallback_to_default`, otherwise null.
    static std::shared_ptr<spdlog::logger> get_logger(const std::string& name, bool fallback_to_default);

    // Makes `logger` findable by its name without keeping it alive; replaces
    // any earlier logger of that name. LoggerFactory::build() does this for
    // every logger it builds. Ignores null loggers and the empty name, which
    // always refers to the default.
    static void track(const std::shared_ptr<spdlog::logger>& logger);

    // A count that grows whenever track() makes a logger findable under its
    // name. What get_logger() found for a name after reading the count holds
    // for as long as the count stays and the logger found is alive.
    static std::uint64_t generation() noexcept;
};

}  // namespace scribalt
