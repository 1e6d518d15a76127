// ColorScheme: one console colour code per level, -1 for "no colour given".
#pragma once

#include <Python.h>

#include <cstdint>

namespace scribalt::py {

struct ColorSchemeObject {
    PyObject_HEAD
    std::int32_t trace_color;
    std::int32_t debug_color;
    std::int32_t info_color;
    std::int32_t warn_color;
    std::int32_t error_color;
    std::int32_t critical_color;
};

extern PyTypeObject color_scheme_type;

// Adds the class and `_unpickle_ColorScheme`.
void add_color_scheme(PyObject* module);

}  // namespace scribalt::py
