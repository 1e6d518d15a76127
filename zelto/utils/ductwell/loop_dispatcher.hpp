// What the two dispatchers that read on an event loop (AsyncDispatcher,
// BatchDispatcher) share as objects: their owned fields, `published.head.queue`,
// `callback`, `sock` and `task`, for the collector and for destruction.
#pragma once

#include <Python.h>

#include <pyext/ref.hpp>

#include "wake_endpoint.hpp"

namespace ductwell {

template <class Dispatcher>
struct LoopDispatcherFields {
    static int traverse(PyObject* self, visitproc visit, void* arg) noexcept
    {
        Dispatcher* dispatcher = of(self);
        Py_VISIT(dispatcher->published.head.queue);
        Py_VISIT(dispatcher->callback);
        Py_VISIT(dispatcher->sock);
        Py_VISIT(dispatcher->task);
        return 0;
    }

    // The socket object closes its descriptor when it goes: out of the
    // producers' reach first.
    static int clear(PyObject* self)
    {
        Dispatcher* dispatcher = of(self);
        detach_wake_endpoint(dispatcher->published.head.wake);
        pyext::clear_to_none(dispatcher->published.head.queue);
        pyext::clear_to_none(dispatcher->callback);
        pyext::clear_to_none(dispatcher->sock);
        pyext::clear_to_none(dispatcher->task);
        return 0;
    }

    // Destruction's share, once the finaliser has run: the same fields,
    // dropped, the endpoint first for the same reason.
    static void release(PyObject* self)
    {
        Dispatcher* dispatcher = of(self);
        detach_wake_endpoint(dispatcher->published.head.wake);
        Py_CLEAR(dispatcher->published.head.queue);
        Py_CLEAR(dispatcher->callback);
        Py_CLEAR(dispatcher->sock);
        Py_CLEAR(dispatcher->task);
    }

private:
    static Dispatcher* of(PyObject* self) { return reinterpret_cast<Dispatcher*>(self); }
};

// The finaliser of both: closes the dispatcher through `close`, found by
// attribute lookup so that a subclass's override runs. It runs before a
// subclass's instance dict goes and before the collector clears a cycle.
// Whatever close() raises is reported as `where`, SystemExit included: a
// destructor does not end the process.
inline void finalize_through_close(PyObject* self, const char* where)
{
    pyext::SavedError pending;
    if (!pyext::Ref::steal(PyObject_CallMethod(self, "close", nullptr)))
        pyext::report_unraisable(where);
}

}  // namespace ductwell
