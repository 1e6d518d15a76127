#pragma once

#include <memory>
#include <string>

#include <spdlog/sinks/sink.h>

namespace scribalt::spdlog_internal {

// Caps the levels that reach another sink: records above max_level() are
// dropped, the rest are passed on unchanged. The lower bound is the usual
// sink level (level()/should_log()), which the logging side checks before
// calling log(), as spdlog::logger does. The wrapped sink's own level is not
// consulted.
//
// Thread-safe as long as the wrapped sink is: the maximum never changes.
class MaxSinkLevel final : public spdlog::sinks::sink {
public:
    // Throws std::invalid_argument if `sink` is null.
    MaxSinkLevel(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum max_level);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override;

    // Never null.
    const std::shared_ptr<spdlog::sinks::sink>& get_sink() const noexcept { return sink_; }
    spdlog::level::level_enum max_level() const noexcept { return max_level_; }

private:
    const std::shared_ptr<spdlog::sinks::sink> sink_;
    const spdlog::level::level_enum max_level_;
};

}  // namespace scribalt::spdlog_internal
