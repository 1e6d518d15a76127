// Python message -> (data, len) without copying the bytes: the four
// functions other native modules import through "__pyx_capi__", which the
// view's loaders and AsyncQueue use too. Each needs the GIL and returns 0, or
// -1 with a Python exception set; zelto/ductwell.hpp says who keeps the bytes
// alive.
#pragma once

#include <Python.h>

#include <cstddef>

namespace ductwell {

int obj_to_cbuf(PyObject* obj, PyObject** tmp, const char** data, std::size_t* len);
int buf_to_cbuf(PyObject* obj, Py_buffer* view, const char** data, std::size_t* len);
int bytes_to_cbuf(PyObject* obj, const char** data, std::size_t* len) noexcept;
int str_to_cbuf(PyObject* obj, const char** data, std::size_t* len) noexcept;

}  // namespace ductwell
