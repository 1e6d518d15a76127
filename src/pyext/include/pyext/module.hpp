// Module definition with the package's import rules.
//
// Every module refuses to be loaded into a second interpreter of the process:
// its types are static and its native state is process-wide. Modules use
// multi-phase initialisation, so that the check runs in every interpreter
// that imports them (a single-phase module would be copied into a
// sub-interpreter without running its init function). A module built for
// another minor version of CPython than the running one warns.
//
//     static int exec_scribalt(PyObject* module);
//     PYEXT_MODULE(scribalt, "zelto.scribalt.scribalt", doc, methods, exec_scribalt)
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "error.hpp"
#include "ref.hpp"

namespace pyext {

namespace detail {

inline bool same_interpreter_as_first_import()
{
    // Shared by all modules of this shared library; each module library has its own.
    static std::atomic<std::int64_t> owner{-1};
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    std::int64_t expected = -1;
    return owner.compare_exchange_strong(expected, current) || expected == current;
}

inline int warn_on_version_mismatch(const char* module_name)
{
    char built_for[16];
    std::snprintf(built_for, sizeof built_for, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char* running = Py_GetVersion();
    const std::size_t length = std::strlen(built_for);
    if (std::strncmp(running, built_for, length) == 0 && (running[length] < '0' || running[length] > '9'))
        return 0;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time version %s of module '%.100s' does not match runtime version %.10s",
                            built_for, module_name, running);
}

}  // namespace detail

// The Py_mod_create slot: applies the import rules, then makes the module.
// A module already made in this process is handed out again, so a re-import
// after removal from sys.modules gets the same, initialised module.
// `found` is what the import system found for the module; only its name is used.
template <PyObject*& instance>
PyObject* create_module(PyObject* found, PyModuleDef* definition)
{
    if (!detail::same_interpreter_as_first_import()) {
        PyErr_SetString(
            PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (instance)
        return Py_NewRef(instance);
    if (detail::warn_on_version_mismatch(definition->m_name) < 0)
        return nullptr;
    const Ref name = Ref::steal(PyObject_GetAttrString(found, "name"));
    if (!name)
        return nullptr;
    return PyModule_NewObject(name.get());
}

// Wraps a module's exec function: it runs once per process.
template <PyObject*& instance, void (*initialise)(PyObject* module)>
int exec_module(PyObject* module)
{
    if (instance == module)
        return 0;
    return guarded_status([&] {
        initialise(module);
        instance = Py_NewRef(module);
    });
}

// A module-level name looked up at the time of use, as Python code would.
inline Ref module_global(PyObject* module, const char* name)
{
    PyObject* value = PyDict_GetItemString(PyModule_GetDict(module), name);
    if (!value) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw_python_error();
    }
    return Ref::borrow(value);
}

inline Ref module_global(const char* module_name, const char* name)
{
    Ref module = require(PyImport_ImportModule(module_name));
    return module_global(module.get(), name);
}

// Adds a ready static type to a module under its short name.
inline void add_type(PyObject* module, PyTypeObject* type)
{
    require_status(PyType_Ready(type));
    const char* dot = std::strrchr(type->tp_name, '.');
    const char* short_name = dot ? dot + 1 : type->tp_name;
    require_status(PyModule_AddObjectRef(module, short_name, reinterpret_cast<PyObject*>(type)));
}

}  // namespace pyext

// Defines the PyInit function of a multi-phase module whose body is
// `void initialise(PyObject* module)` (throwing PythonError on failure).
#define PYEXT_MODULE(short_name, full_name, doc, methods, initialise)                                                  \
    namespace {                                                                                                        \
    PyObject* module_instance_ = nullptr;                                                                              \
    PyModuleDef_Slot module_slots_[] = {                                                                               \
        {Py_mod_create, reinterpret_cast<void*>(&pyext::create_module<module_instance_>)},                             \
        {Py_mod_exec, reinterpret_cast<void*>(&pyext::exec_module<module_instance_, initialise>)},                     \
        {0, nullptr}};                                                                                                 \
    PyModuleDef module_definition_ = {PyModuleDef_HEAD_INIT, full_name, doc,     0,      methods,                      \
                                      module_slots_,         nullptr,   nullptr, nullptr};                             \
    }                                                                                                                  \
    PyMODINIT_FUNC PyInit_##short_name() { return PyModuleDef_Init(&module_definition_); }
