#include "module_state.hpp"

#include <pyext/module.hpp>

namespace scribalt::py {

namespace {
PyObject* the_module = nullptr;  // a strong reference, kept for the process
}  // namespace

void set_module(PyObject* module) noexcept { Py_XSETREF(the_module, Py_NewRef(module)); }

pyext::Ref module_global(const char* name) { return pyext::module_global(the_module, name); }

}  // namespace scribalt::py
