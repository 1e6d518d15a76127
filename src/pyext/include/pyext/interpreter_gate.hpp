// A gate for an extension's own native threads to take the GIL through.
//
// Such a thread looks whether the interpreter finalises before it takes the
// GIL, and leaves Python alone if so (ref.hpp). The look alone can lose the
// race: should finalisation begin while the thread runs Python code (a
// callback that lets the GIL go in between, as any Python code does), the
// thread takes the GIL back inside CPython, with a thread state that
// finalisation may have freed, and crashes (CPython 3.12 and earlier). The
// gate closes that race. A thread counts as inside from enter() to leave();
// the gate closes in the interpreter's atexit phase, which comes before
// finalisation, and closing waits until every thread inside has left. From
// then on no thread enters, so none runs Python code once finalisation
// begins.
//
// A thread inside must therefore leave soon: one that waits inside for
// something that only the closing thread could do holds up the exit.
//
// Entering and leaving cost an uncontended atomic operation each.
#pragma once

#include <Python.h>

#include "error.hpp"
#include "gil.hpp"
#include "ref.hpp"

#include <atomic>

namespace pyext {

class InterpreterGate {
public:
    // Runs `take_gil` unless the gate is closed or the interpreter
    // finalises; whether it ran. After a true result the thread is inside
    // until leave().
    template <class TakeGil>
    bool enter(TakeGil take_gil)
    {
        inside_.fetch_add(1, std::memory_order_seq_cst);
        if (closed_.load(std::memory_order_seq_cst) || interpreter_is_finalizing()) {
            count_out();
            return false;
        }
        // Should this end the thread, finalisation has begun: the gate was
        // closed and waited for long before, and nobody waits any more.
        take_gil();
        return true;
    }

    // Runs `take_gil` closed or not, for a thread that must hold the GIL
    // again whatever happens (one with a Python thread state of its own,
    // which CPython ends itself if it takes the GIL too late). Counted
    // inside, as after enter().
    template <class TakeGil>
    void enter_regardless(TakeGil take_gil)
    {
        inside_.fetch_add(1, std::memory_order_seq_cst);
        take_gil();
    }

    // Runs `release_gil`, which gives the GIL up, and leaves.
    template <class ReleaseGil>
    void leave(ReleaseGil release_gil)
    {
        release_gil();
        count_out();
    }

    // With the GIL, which it lets go while it waits for the threads inside.
    void close()
    {
        closed_.store(true, std::memory_order_seq_cst);
        WithoutGil unlocked;
        for (unsigned count; (count = inside_.load(std::memory_order_seq_cst)) != 0;)
            inside_.wait(count);
    }

    // In a child made by fork(), the only thread: the threads the parent had
    // inside did not come along.
    void forget_threads_after_fork() noexcept { inside_.store(0, std::memory_order_relaxed); }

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
    // Either close() sees this count, or this sees closed_ (both are
    // sequentially consistent), so the waiter is never missed.
    void count_out() noexcept
    {
        if (inside_.fetch_sub(1, std::memory_order_seq_cst) == 1 && closed_.load(std::memory_order_seq_cst))
            inside_.notify_all();
    }

    static PyObject* close_callback(PyObject* gate, PyObject*)
    {
        static_cast<InterpreterGate*>(PyCapsule_GetPointer(gate, nullptr))->close();
        Py_RETURN_NONE;
    }

    std::atomic<unsigned> inside_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace pyext
