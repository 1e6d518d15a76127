// accelerate_logging(): the level methods of logging.Logger replaced by
// native ones that make a call natively when only zelto could observe its
// record (accelerated_call.hpp) and run the logging package's own method
// otherwise; accelerate_logging(False) puts logging's methods back.
#pragma once

#include <Python.h>

namespace scribalt::py {

// Adds the module function accelerate_logging(). After add_logging_handler().
void add_accelerate(PyObject* module);

}  // namespace scribalt::py
