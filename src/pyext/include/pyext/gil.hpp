// Scoped interpreter-lock changes.
//
// Taking the GIL may end the thread while the interpreter finalises
// (error.hpp, "Threads ended at interpreter shutdown"), so what takes it is
// not noexcept.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace pyext {

// Releases the GIL for a blocking native call; the scope must not touch Python.
class WithoutGil {
public:
    WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
    ~WithoutGil() noexcept(false) { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// Takes the GIL from any thread, whether or not it already holds it.
class WithGil {
public:
    WithGil() : state_(PyGILState_Ensure()) {}
    ~WithGil()
    {
        if (!thread_is_being_ended())
            PyGILState_Release(state_);
    }
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace pyext
