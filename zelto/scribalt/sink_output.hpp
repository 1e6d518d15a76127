// Writing one message straight into the sinks of an spdlog logger.
//
// The level methods bypass spdlog::logger::log (its flush level, backtrace
// and error handler) and hand a record to each sink themselves, so that
// console sinks can receive a per-message styled text while every other sink
// receives the plain text. Nothing here touches Python.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace scribalt::py {

// Per-message ANSI styling; -1 (and any value outside the ranges that
// style_message() uses) means "nothing from this value".
struct MessageStyle {
    int fg_color = -1;
    int bg_color = -1;
    int effect = -1;

    // Whether style_message() would change a text.
    bool changes_text() const noexcept;
};

// The text wrapped as ESC[<codes>m<text>ESC[0m, or the text unchanged when
// no value applies. Codes, in this order: effect 1..7 or 9; foreground 30..37
// and 90..97 as they are, other 0..255 as 38;5;n; background 40..47 and
// 100..107 as they are, other 0..255 as 48;5;n.
std::string style_message(const MessageStyle& style, std::string_view text);

// A console sink of the kinds the back end creates for console handlers,
// bare or wrapped in any depth of spdlog_internal::MaxSinkLevel and
// spdlog_internal::DurableSink.
bool is_console_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Hands one record to each sink of `logger` whose level admits `level`, in
// list order: console sinks get `styled` when it is given, every other sink
// the plain text. Each sink hands the record to the operating system as its
// flush policy says (by default before log() returns), so a sink may block:
// call this through write_without_gil(). When sinks throw, the first
// exception propagates once every admitting sink has been given the record
// (for_each_in_turn() in durable_sink.hpp).
void write_to_sinks(spdlog::logger& logger, spdlog::level::level_enum level, const spdlog::source_loc& location,
                    std::string_view plain, const std::string_view* styled = nullptr);

// A record whose writer says who made it and when: what a record of the
// standard logging package carries.
struct RecordFields {
    std::string_view logger_name;
    spdlog::log_clock::time_point time;
    std::size_t thread_id;
    spdlog::source_loc location;  // the whole path: the pattern's %s shows its last part, %g all of it
    spdlog::level::level_enum level;
    std::string_view text;
};

// Hands `record` to each sink of `logger` whose level admits its level, in
// list order; every sink gets the same text. Blocks and fails as
// write_to_sinks does: call it through write_without_gil().
void write_record(spdlog::logger& logger, const RecordFields& record);

// Hands whatever the sinks of `logger` still hold to the operating system.
// Blocks and fails as write_to_sinks does: call it through
// write_without_gil().
void flush_sinks(spdlog::logger& logger);

}  // namespace scribalt::py
