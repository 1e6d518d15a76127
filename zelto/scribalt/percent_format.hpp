// `format % args` for what logging calls pass most, made straight into
// UTF-8 without a str in between: a format whose only conversions are %s,
// %d, %i and %% (no keys, flags, widths or precisions), applied to a tuple of
// str and int arguments, one for each conversion.
#pragma once

#include <Python.h>

#include <fmt/format.h>

namespace scribalt::py {

// Room for a message of a few lines without a heap allocation.
using FormattedText = fmt::basic_memory_buffer<char, 256>;

// Appends the UTF-8 form of what str.__mod__ makes of `format % args` to
// `out` and returns true, when `format` is an exact str, `args` an exact
// tuple and every conversion one of the above with an argument that is an
// exact str (for %s) or an exact int within 64 bits. Returns false, having
// appended nothing and with no error set, for anything else: then
// str.__mod__ makes the text, or raises what it raises. No Python code runs.
bool append_percent_formatted(PyObject* format, PyObject* args, FormattedText& out);

}  // namespace scribalt::py
