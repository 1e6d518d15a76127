// Log levels: spdlog's numbering natively, the IntEnum `Level` in Python.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include <pyext/ref.hpp>

namespace scribalt::py {

// spdlog::level::level_enum values; natively a level is a plain 32-bit int
// that is handed to the back end unchanged.
enum LevelNumber : std::int32_t {
    trace_level = 0,
    debug_level = 1,
    info_level = 2,
    warn_level = 3,
    error_level = 4,
    critical_level = 5,
    off_level = 6,
};

// Creates `Level` in the module namespace (at import).
void create_level_enum(PyObject* module);

// The `Level` member with this value; ValueError "<value> is not a valid
// Level" outside 0..6.
pyext::Ref level_member(std::int32_t value);

// A level argument or field value: any object with an integer value (through
// __int__), in the 32-bit range, without a test against the members.
std::int32_t level_value(PyObject* object);

// How a repr shows a level: "Level.INFO", or the bare number outside 0..6
// (a description may hold any integer, and its repr must not fail on it).
std::string level_text(std::int32_t value);

}  // namespace scribalt::py
