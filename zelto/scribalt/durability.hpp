// What keeps records safe beyond a single call: the module function
// flush_all() and the interpreter's part in the back end's fork handling.
#pragma once

#include <Python.h>

namespace scribalt::py {

// Adds flush_all(), lets the back end's fork preparation release the GIL
// while it waits for a sink that another thread is writing to, and tells the
// back end which standard descriptors the process started without.
void add_durability(PyObject* module);

}  // namespace scribalt::py
