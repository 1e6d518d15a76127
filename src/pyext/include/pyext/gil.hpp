// Scoped interpreter-lock changes.
#pragma once

#include <Python.h>

namespace pyext {

// Releases the GIL for a blocking native call; the scope must not touch Python.
class WithoutGil {
public:
    WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// Takes the GIL from any thread, whether or not it already holds it.
class WithGil {
public:
    WithGil() noexcept : state_(PyGILState_Ensure()) {}
    ~WithGil() { PyGILState_Release(state_); }
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace pyext
