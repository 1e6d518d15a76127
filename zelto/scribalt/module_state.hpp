// What every part of the module needs to reach: the module object itself and
// its globals, which are looked up at the time of use as Python code would.
#pragma once

#include <Python.h>

#include <pyext/ref.hpp>

namespace scribalt::py {

inline constexpr const char* module_name = "zelto.scribalt.scribalt";

// Called once while the module initialises; the module lives for the process.
void set_module(PyObject* module) noexcept;

// The module global `name`, or NameError "name '...' is not defined".
pyext::Ref module_global(const char* name);

}  // namespace scribalt::py
