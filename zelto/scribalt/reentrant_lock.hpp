// The lock that LoggingHandler.createLock() gives a handler: a reentrant
// lock with threading.RLock's methods, which native code takes and releases
// without a method call.
//
// The GIL guards its state: the owner and the count change only while the
// GIL is held, so taking a free lock (or one this thread holds) is a test
// and two stores. A thread that finds it held by another joins a queue of
// sleepers, lets the GIL go and sleeps on a wake-up lock of its own. The
// release that frees the lock hands it to the first sleeper and wakes it.
// Waiting can be interrupted by signals as an RLock's can: their Python
// handlers run, and what one raises ends the wait.
#pragma once

#include <Python.h>
#include <pythread.h>

#include <pyext/ref.hpp>

namespace scribalt::py {

struct Sleeper;

struct ReentrantLock {
    PyObject_HEAD
    unsigned long owner;     // the holder's PyThread_get_thread_ident(), while count > 0
    unsigned long count;     // how many times the owner holds it; 0 when free
    Sleeper* first_sleeper;  // the threads waiting for it, first come first
    Sleeper* last_sleeper;
    PyObject* weak_references;
};

extern PyTypeObject reentrant_lock_type;

// Readies the type (at the module's import); the module does not name it.
void prepare_reentrant_lock();

// A new, free lock.
pyext::Ref new_reentrant_lock();

// Takes `lock` for the calling thread, waiting for as long as another
// thread holds it. Throws what a signal handler raised meanwhile, leaving
// the lock as it was. The GIL is held.
void acquire_reentrant_lock(ReentrantLock& lock);

// Gives up one hold of `lock`; RuntimeError, as from an RLock, when the
// calling thread does not hold it. The GIL is held.
void release_reentrant_lock(ReentrantLock& lock);

}  // namespace scribalt::py
