// What keeps records safe beyond a single call: the module function
// flush_all(), the interpreter's part in the back end's fork handling, and
// how a write that blocks without the GIL meets the interpreter's signals.
#pragma once

#include <Python.h>

#include <exception>

#include <pyext/gil.hpp>
#include <scribalt/scribalt.hpp>

namespace scribalt::py {

// Adds flush_all(), lets the back end's fork preparation release the GIL
// while it waits for a sink that another thread is writing to, and tells the
// back end which standard descriptors the process started without.
void add_durability(PyObject* module);

namespace detail {

// Runs `step` without the GIL, its writes giving interruptions back
// (InterruptibleWrites). What it threw is returned, to be thrown once the
// GIL is back: no exception passes the GIL's return, which may end the
// thread (see pyext/error.hpp).
template <class Step>
std::exception_ptr run_without_gil(Step& step)
{
    std::exception_ptr failure;
    const pyext::WithoutGil unlocked;
    const InterruptibleWrites interruptible;
    try {
        step();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    return failure;
}

// With the GIL, for what write_without_gil()'s step threw: resumes the sinks
// whose writes were interrupted as long as no signal handler raises, then
// throws the first failure of the sinks, if any.
void resume_interrupted_writes(std::exception_ptr outcome);

// With the GIL: runs the Python handlers of the signals that arrived, and
// throws what one of them raised.
void run_signal_handlers();

}  // namespace detail

// Runs `write`, which writes to sinks (write_to_sinks(), write_record(),
// flush_sinks(), flush_all()), without the GIL, since a write may block. A
// signal meets it as it meets CPython's own writes: the write is given back
// here, the signal's Python handler runs, and the write is resumed unless
// the handler raised (KeyboardInterrupt, for Ctrl-C). That exception then
// propagates, and the records stay in their sinks as after a failed write,
// for the next write, the background flusher or the Logger's end.
template <class Write>
void write_without_gil(Write&& write)
{
    if (std::exception_ptr outcome = detail::run_without_gil(write))
        detail::resume_interrupted_writes(std::move(outcome));
}

// Runs `open`, which opens a file (a FIFO blocks until it has a reader),
// without the GIL; a signal meets it as in write_without_gil(), and `open`
// runs again unless a handler raised.
template <class Open>
void open_without_gil(Open&& open)
{
    for (;;) {
        std::exception_ptr outcome = detail::run_without_gil(open);
        if (!outcome)
            return;
        try {
            std::rethrow_exception(outcome);
        } catch (const WriteInterrupted&) {
            detail::run_signal_handlers();
        }
    }
}

}  // namespace scribalt::py
