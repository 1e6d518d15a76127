/*
 * Wraps another spdlog sink and forwards only records up to a maximum level, while flushes and
 * format changes pass straight through.
 */
#include <scribalt/max_sink_level.hpp>

#include <stdexcept>
#include <utility>

namespace scribalt::spdlog_internal {

namespace {

// Called from the constructor's initializer list, so a null sink throws before the object exists
// and the methods below can dereference sink_ unchecked.
std::shared_ptr<spdlog::sinks::sink> require_sink(std::shared_ptr<spdlog::sinks::sink> sink)
{
    if (!sink) {
        throw std::invalid_argument("MaxSinkLevel needs a sink to wrap");
    }
    return sink;
}

}  // namespace

MaxSinkLevel::MaxSinkLevel(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum max_level)
    : sink_(require_sink(std::move(sink))),
      max_level_(max_level)
{
}

void MaxSinkLevel::log(const spdlog::details::log_msg& msg)
{
    // The bound is inclusive: with a maximum of info (2), info passes and warn (3) is dropped.
    if (msg.level <= max_level_) {
        sink_->log(msg);
    }
}

void MaxSinkLevel::flush() { sink_->flush(); }

void MaxSinkLevel::set_pattern(const std::string& pattern) { sink_->set_pattern(pattern); }

void MaxSinkLevel::set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter)
{
    // Ownership moves to the wrapped sink; no formatter is kept here.
    sink_->set_formatter(std::move(sink_formatter));
}

}  // namespace scribalt::spdlog_internal
