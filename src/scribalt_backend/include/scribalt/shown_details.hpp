#pragma once

#include <string_view>

#include <spdlog/logger.h>

namespace scribalt {

// Which details of a record beyond its text, logger name, level and time a
// sink's output shows. A writer that pays to gather a detail (reading a
// Python attribute, walking the frames) may leave it out when no sink of its
// logger shows it. A detail wrongly taken as shown costs a little time, one
// wrongly taken as hidden loses data: whatever is not known for sure counts
// as shown.
struct RecordDetails {
    bool thread = true;    // %t
    bool location = true;  // %@, %s, %g, %#, %! and %+ (which shows a location when the record has one)

    static constexpr RecordDetails none() noexcept { return {false, false}; }
    static constexpr RecordDetails all() noexcept { return {true, true}; }

    RecordDetails& operator|=(const RecordDetails& other) noexcept
    {
        thread = thread || other.thread;
        location = location || other.location;
        return *this;
    }
    friend bool operator==(const RecordDetails&, const RecordDetails&) = default;
};

// What a sink formatted by spdlog's pattern_formatter with `pattern` shows,
// read as that formatter reads it (padding such as %-8t or %=10! included).
// A flag it does not know for one that shows nothing counts as showing both.
RecordDetails details_shown_by_pattern(std::string_view pattern) noexcept;

// What any sink of `logger` shows: each DurableSink says what its pattern
// shows (DurableSink::shown_details()), any other sink counts as showing
// everything.
RecordDetails details_shown_by(const spdlog::logger& logger) noexcept;

}  // namespace scribalt
