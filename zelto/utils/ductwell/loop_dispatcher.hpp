// What the two dispatchers that read on an event loop (AsyncDispatcher,
// BatchDispatcher) share: their common fields, their set-up, their close()
// and the end of their reader, written once over the life of lifecycle.hpp.
//
// The reader task is the queue's only consumer. It ends the life whenever
// it ends (its callback raised, it was cancelled, its loop shut it down) and
// counts what it leaves in the queue; an exception that ended it goes to the
// loop's exception handler. close() ends the life, then stops the reader
// where it runs: on the reader's own loop at once, on a loop running
// elsewhere through the loop (the inner function `_finalize`), and on a loop
// that is stopped or closed, which can never run the reader again, here.
#pragma once

#include <Python.h>

#include <pyext/ref.hpp>
#include <pyext/repr.hpp>
#include <zelto/ductwell.hpp>

#include "dispatcher_setup.hpp"
#include "lifecycle.hpp"
#include "queue_binding.hpp"
#include "wake_endpoint.hpp"

#include <cstdint>

namespace ductwell {

// The common start of both classes' instances.
struct LoopDispatcher {
    zelto::AsyncDispatcherObject published;  // head (table, queue, wake) and push_fn
    PyObject* callback;
    PyObject* sock;
    PyObject* task;
    Life life;
    std::int32_t variable_size;
};

inline LoopDispatcher* as_loop_dispatcher(PyObject* self) { return reinterpret_cast<LoopDispatcher*>(self); }

inline zelto::SPSCQueueObject* queue_of(const LoopDispatcher* self) { return queue_in(self->published.head.queue); }

// What a class says of itself to the shared code.
struct LoopDispatcherClass {
    const char* name;                 // "AsyncDispatcher"
    const char* dealloc_description;  // "zelto.utils.ductwell.ductwell.AsyncDispatcher.__dealloc__"
    // Makes the reader coroutine for `self` on `loop`, reading `sock`.
    pyext::Ref (*make_reader)(PyObject* self, PyObject* loop, PyObject* sock);
};

// With the GIL, at import (each class calls it; it runs once). Throws
// PythonError.
void ready_loop_dispatchers();

// tp_new's share: the fields in their "nothing yet" state. Throws PythonError.
void init_loop_dispatcher(PyObject* self, const void* native_table);

// __init__'s share, once the arguments are read: the callback is checked
// and stored, the queue made (taking its family), the life watched. Throws
// PythonError.
void init_loop_dispatcher_fields(PyObject* self, const LoopDispatcherClass& type, PyObject* callback,
                                 const QueueSettings& settings);

// setup(): needs a running loop, which it asks for before anything opens;
// opens the wake-up socket and starts the reader task on that loop. A
// set-up that fails leaves nothing open. Throws PythonError.
void setup_loop_dispatcher(PyObject* self, const LoopDispatcherClass& type, PyObject* host, int recvbuf);

// close(), from any thread holding the GIL. Returns normally once the life
// has ended, whatever state the reader's loop is in; throws PythonError only
// when closing the socket fails (it then stays, for a later close()).
void close_loop_dispatcher(PyObject* self);

// For the reader body. Whether it may deliver: the life is open and there is
// a queue. Looked at before every callback, with the GIL held.
inline bool may_deliver(const LoopDispatcher* self) noexcept { return self->life.open() && queue_of(self); }

// The reader has ended (the pending exception, if any, says why): the life
// ends and what is left in the queue is counted. Call it from a catch-all
// only after handling_foreign_exception() said no. Needs no Python call.
void reader_ended(LoopDispatcher* self) noexcept;

// Awaitables for the reader: a wake-up datagram, or one turn of the loop.
pyext::Ref wait_for_wakeup(PyObject* loop, PyObject* sock);
pyext::Ref yield_to_loop();

// Its consumer, the reader, pops only with the GIL held, and copies each
// message before anything else runs: once the life has ended, any thread
// holding the GIL may count what is left.
inline bool reader_may_be_drained_for(const LoopDispatcher*) noexcept { return true; }

inline bool variable_family(const LoopDispatcher* self) noexcept { return self->variable_size != 0; }

// The start of a repr: the state, then the options in the constructor's
// order (the queue keeps its own); whether the options were there (an
// object whose constructor never ran has none). Throws PythonError.
bool describe_loop_dispatcher(pyext::Repr& repr, const LoopDispatcher* self);

// The slots both classes share.
int traverse_loop_dispatcher(PyObject* self, visitproc visit, void* arg) noexcept;
int clear_loop_dispatcher(PyObject* self);
void finalize_loop_dispatcher(PyObject* self, const LoopDispatcherClass& type);
void dealloc_loop_dispatcher(PyObject* self);

// The same three as each class's own functions (setup's for SetupEntries,
// close() as its Python method, the finaliser as its slot).
template <const LoopDispatcherClass& type>
void setup_for(PyObject* self, PyObject* host, int recvbuf)
{
    setup_loop_dispatcher(self, type, host, recvbuf);
}

PyObject* close_method(PyObject* self, PyObject*);

template <const LoopDispatcherClass& type>
void finalize_for(PyObject* self)
{
    finalize_loop_dispatcher(self, type);
}

// A class's type object: its own name, size, text and construction, the
// slots above for the rest.
template <const LoopDispatcherClass& type>
constexpr PyTypeObject loop_dispatcher_type(const char* qualified_name, Py_ssize_t basicsize, const char* doc,
                                            reprfunc repr, PyMethodDef* methods, initproc init, newfunc new_object)
{
    return {
        .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = qualified_name,
        .tp_basicsize = basicsize,
        .tp_dealloc = dealloc_loop_dispatcher,
        .tp_repr = repr,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
        .tp_doc = doc,
        .tp_traverse = traverse_loop_dispatcher,
        .tp_clear = clear_loop_dispatcher,
        .tp_methods = methods,
        .tp_getset = dispatcher_properties<LoopDispatcher, reader_may_be_drained_for>,
        .tp_init = init,
        .tp_new = new_object,
        .tp_finalize = finalize_for<type>,
    };
}

}  // namespace ductwell
