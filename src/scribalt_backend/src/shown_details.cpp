#include <scribalt/shown_details.hpp>

#include <cctype>
#include <typeinfo>

#include <scribalt/durable_sink.hpp>

namespace scribalt {

namespace {

// spdlog's own flags that show neither the thread nor a location.
constexpr std::string_view detail_free_flags = "nlLvaAbhBcCYDxmdHIMSefFEprRTXzP^$%uioO";
constexpr std::string_view location_flags = "@sg#!+";

bool is_digit(char c) noexcept { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

RecordDetails details_of_flag(char flag) noexcept
{
    if (flag == 't')
        return {true, false};
    if (location_flags.find(flag) != std::string_view::npos)
        return {false, true};
    if (detail_free_flags.find(flag) != std::string_view::npos)
        return RecordDetails::none();
    return RecordDetails::all();
}

}  // namespace

RecordDetails details_shown_by_pattern(std::string_view pattern) noexcept
{
    RecordDetails shown = RecordDetails::none();
    auto it = pattern.begin();
    const auto end = pattern.end();
    while (it != end) {
        if (*it++ != '%')
            continue;
        // The padding, as pattern_formatter reads it: an optional side
        // ('-' or '='), then a width, then, only after a width, an optional
        // '!' that truncates. (An unknown flag after that '!' makes the '!'
        // show the function's name, "%10!]"; unknown flags count as showing
        // everything anyway.)
        if (it != end && (*it == '-' || *it == '='))
            ++it;
        if (it != end && is_digit(*it)) {
            while (it != end && is_digit(*it))
                ++it;
            if (it != end && *it == '!')
                ++it;
        }
        if (it == end)
            break;
        shown |= details_of_flag(*it++);
    }
    return shown;
}

RecordDetails details_shown_by(const spdlog::logger& logger) noexcept
{
    RecordDetails shown = RecordDetails::none();
    for (const auto& sink : logger.sinks()) {
        // DurableSink is final: comparing types is enough, and cheaper than
        // a dynamic_cast on every record.
        const spdlog::sinks::sink& any = *sink;
        shown |= typeid(any) == typeid(spdlog_internal::DurableSink)
            ? static_cast<const spdlog_internal::DurableSink&>(any).shown_details()
            : RecordDetails::all();
        if (shown == RecordDetails::all())
            break;
    }
    return shown;
}

}  // namespace scribalt
