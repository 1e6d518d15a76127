// Text handed to the back end: a Python object's `encode()` result as bytes.
#pragma once

#include <Python.h>

#include <string>

namespace scribalt::py {

// `text.encode()` (UTF-8, strict for a str) as a std::string, embedded NUL
// bytes included. An exact str is encoded directly; anything else has its
// `encode` method called, so None raises AttributeError for `encode`.
std::string encoded_text(PyObject* text);

}  // namespace scribalt::py
