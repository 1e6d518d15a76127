// A gate for an extension's own native threads to take the GIL through.
//
// Such a thread looks whether the interpreter finalises before it takes the
// GIL, and leaves Python alone if so (ref.hpp). The look alone can lose the
// race: should the whole of finalisation run between the look and the
// taking, the thread takes the GIL with a thread state that finalisation has
// freed, and crashes (CPython 3.12 and earlier). The gate closes that race.
// It closes in the interpreter's atexit phase, which comes before
// finalisation, and closing waits until every thread that passed holds the
// GIL; from then on no thread passes. What a thread that passed does later
// with the GIL is CPython's to handle, as for its own threads.
//
// Passing costs two uncontended atomic operations.
#pragma once

#include <Python.h>

#include "error.hpp"
#include "gil.hpp"
#include "ref.hpp"

#include <atomic>

namespace pyext {

class InterpreterGate {
public:
    // Runs `take_gil` unless the gate is closed or the interpreter finalises;
    // whether it ran.
    template <class TakeGil>
    bool pass(TakeGil take_gil)
    {
        passing_.fetch_add(1, std::memory_order_seq_cst);
        Passing passing{*this};  // counts down even when the interpreter ends this thread in take_gil
        if (closed_.load(std::memory_order_seq_cst) || interpreter_is_finalizing())
            return false;
        take_gil();
        return true;
    }

    // With the GIL, which it lets go while it waits for the threads passing.
    void close()
    {
        closed_.store(true, std::memory_order_seq_cst);
        WithoutGil unlocked;
        for (unsigned count; (count = passing_.load(std::memory_order_seq_cst)) != 0;)
            passing_.wait(count);
    }

    // With the GIL, once: has atexit close the gate. The gate must outlive
    // the interpreter.
    void close_at_exit()
    {
        static PyMethodDef close_definition{"close_interpreter_gate", close_callback, METH_NOARGS, nullptr};
        Ref gate = require(PyCapsule_New(this, nullptr, nullptr));
        Ref close = require(PyCFunction_New(&close_definition, gate.get()));
        Ref atexit = require(PyImport_ImportModule("atexit"));
        require(PyObject_CallMethod(atexit.get(), "register", "O", close.get()));
    }

private:
    struct Passing {
        InterpreterGate& gate;
        ~Passing()
        {
            // Either close() sees this count, or this sees closed_ (both are
            // sequentially consistent), so the waiter is never missed.
            if (gate.passing_.fetch_sub(1, std::memory_order_seq_cst) == 1
                && gate.closed_.load(std::memory_order_seq_cst))
                gate.passing_.notify_all();
        }
    };

    static PyObject* close_callback(PyObject* gate, PyObject*)
    {
        static_cast<InterpreterGate*>(PyCapsule_GetPointer(gate, nullptr))->close();
        Py_RETURN_NONE;
    }

    std::atomic<unsigned> passing_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace pyext
