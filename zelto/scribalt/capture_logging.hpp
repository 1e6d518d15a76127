// capture_logging(): the standard logging package's records into zelto,
// beside the program's own logging configuration rather than instead of it.
#pragma once

#include <Python.h>

namespace scribalt::py {

// Adds the module function capture_logging().
void add_capture_logging(PyObject* module);

}  // namespace scribalt::py
