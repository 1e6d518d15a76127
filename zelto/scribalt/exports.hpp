// The module's export table "__pyx_capi__": logger lookups for other native
// modules (declared for them in zelto/scribalt.hpp).
#pragma once

#include <Python.h>

namespace scribalt::py {

void publish_exports(PyObject* module);

}  // namespace scribalt::py
