/*
 * Sends messages directly to a logger's sinks, testing each sink's level but not the logger's own.
 * A message may come in two forms, plain and wrapped in terminal escape codes by style_message();
 * write_to_sinks() picks one for each sink by asking is_console_sink(). write_record() instead
 * passes on one text with the time and thread that the record carries.
 */
#include "sink_output.hpp"

#include <typeinfo>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include <zelto/console_sink.hpp>

#include <scribalt/durable_sink.hpp>
#include <scribalt/max_sink_level.hpp>

namespace scribalt::py {

namespace {

bool in_range(int value, int low, int high) noexcept { return value >= low && value <= high; }

// 8 is left out, so it adds no code, just as 0 does not.
bool is_effect(int value) noexcept { return in_range(value, 1, 7) || value == 9; }
bool is_color(int value) noexcept { return in_range(value, 0, 255); }

// Appends one code, separated from the codes before it by ';'.
void append_code(fmt::memory_buffer& codes, std::string_view prefix, int value)
{
    if (codes.size() != 0)
        codes.push_back(';');
    fmt::format_to(std::back_inserter(codes), "{}{}", prefix, value);
}

// The console sinks that the back end makes, colour or plain, for standard
// output or standard error: one class, which writes to descriptor 1 or 2
// itself (spdlog's console sinks write through stdio streams).
bool is_bare_console_sink(const spdlog::sinks::sink& sink) noexcept { return typeid(sink) == typeid(ConsoleSink); }

}  // namespace

// Must accept exactly the values that style_message() turns into codes, so that false means the
// text would come back unchanged.
bool MessageStyle::changes_text() const noexcept
{
    return is_effect(effect) || is_color(fg_color) || is_color(bg_color);
}

std::string style_message(const MessageStyle& style, std::string_view text)
{
    fmt::memory_buffer codes;
    if (is_effect(style.effect))
        append_code(codes, "", style.effect);
    if (is_color(style.fg_color)) {
        // Terminal colour codes go out as they are, other values as palette indexes: 31 gives
        // "31", 208 gives "38;5;208". Palette entries 30 to 37 and 90 to 97 therefore cannot be
        // chosen.
        const bool basic = in_range(style.fg_color, 30, 37) || in_range(style.fg_color, 90, 97);
        append_code(codes, basic ? "" : "38;5;", style.fg_color);
    }
    if (is_color(style.bg_color)) {
        const bool basic = in_range(style.bg_color, 40, 47) || in_range(style.bg_color, 100, 107);
        append_code(codes, basic ? "" : "48;5;", style.bg_color);
    }
    if (codes.size() == 0)
        return std::string(text);
    // Effect 1 with foreground 31 gives "\033[1;31m", the text, then a reset that keeps the style
    // from running on.
    return fmt::format("\033[{}m{}\033[0m", fmt::to_string(codes), text);
}

// Looks through level caps and durable wrappers, nested in whichever order, to the sink inside.
// The sink must not be null, and a class derived from ConsoleSink does not count.
bool is_console_sink(const std::shared_ptr<spdlog::sinks::sink>& sink)
{
    if (is_bare_console_sink(*sink))
        return true;
    if (const auto* capped = dynamic_cast<const spdlog_internal::MaxSinkLevel*>(sink.get()))
        return is_console_sink(capped->get_sink());
    if (const auto* durable = dynamic_cast<const spdlog_internal::DurableSink*>(sink.get()))
        return is_console_sink(durable->get_sink());
    return false;
}

void write_to_sinks(spdlog::logger& logger, spdlog::level::level_enum level, const spdlog::source_loc& location,
                    std::string_view plain, const std::string_view* styled)
{
    for_each_in_turn(logger.sinks(), [&](const std::shared_ptr<spdlog::sinks::sink>& sink) {
        if (!sink->should_log(level))
            return;
        const std::string_view text = styled && is_console_sink(sink) ? *styled : plain;
        // The record reads the clock and the thread id as it is made, per sink.
        const spdlog::details::log_msg record(location, logger.name(), level, text);
        sink->log(record);
    });
}

void write_record(spdlog::logger& logger, const RecordFields& record)
{
    spdlog::details::log_msg message(record.time, record.location, record.logger_name, record.level, record.text);
    // The constructor filled in the calling thread's id; the record may come from another.
    message.thread_id = record.thread_id;
    for_each_in_turn(logger.sinks(), [&](const std::shared_ptr<spdlog::sinks::sink>& sink) {
        if (sink->should_log(record.level))
            sink->log(message);
    });
}

void flush_sinks(spdlog::logger& logger)
{
    for_each_in_turn(logger.sinks(), [](const std::shared_ptr<spdlog::sinks::sink>& sink) { sink->flush(); });
}

}  // namespace scribalt::py
