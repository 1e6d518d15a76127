// The life rules of the bridge's channels, in one place for every class:
//
//   - An object is initialised once. A second __init__ would replace the
//     queue that producers push into without the GIL (freeing it under
//     them) and strand what the old queue held, so it is refused.
//   - A closed dispatcher stays closed: its queue refuses pushes (Closed),
//     and setup() is refused instead of starting a consumer that would
//     never deliver.
//   - Across fork(), a child inherits the objects but not their threads (a
//     consumer thread, an event loop running elsewhere). Each object that
//     depends on such a thread registers here; in the child they are closed
//     before any code of the child runs (the queue refuses pushes, no
//     datagram goes to the parent's socket) and they know they are
//     inherited, so that set-up refuses and close() leaves the parent's
//     loop alone.
#pragma once

#include <Python.h>

#include <cstdint>

namespace ductwell {

// RuntimeError "<Class>.__init__(): ..." when `initialised`.
void refuse_second_init(bool initialised, const char* class_name);

// RuntimeError "<Class>.setup(): ..." for a closed object.
[[noreturn]] void raise_closed(const char* class_name);

// ---------------------------------------------------------------------------
// fork()

// Which process an object was made in: compare with current_fork_generation().
using ForkGeneration = std::uint64_t;

// Bumped in every child made by fork(), before the hooks run, once the
// process's at-fork handlers are installed: by watch_forks() or the first
// register_for_fork(). Needs no GIL.
ForkGeneration current_fork_generation() noexcept;

// With the GIL, at import. Installs the at-fork handlers for an object that
// only compares generations; throws PythonError (OSError).
void watch_forks();

inline bool inherited_through_fork(ForkGeneration made_in) noexcept { return made_in != current_fork_generation(); }

// RuntimeError "<Class>.setup(): ..." for an object made in the parent.
[[noreturn]] void raise_inherited(const char* class_name);

// Called in a forked child for each object registered at fork time, in the
// only thread left, before anything else of the child runs: without the GIL,
// and without taking any lock or calling Python. It makes the object refuse
// work (close its queue, detach its wake-up endpoint, clear its running
// flag).
using ForkChildHook = void (*)(PyObject* object) noexcept;

// With the GIL. Registers `object` (borrowed: unregister it before it is
// freed), installing the process's at-fork handlers on first use; throws
// PythonError (MemoryError, OSError).
void register_for_fork(PyObject* object, ForkChildHook hook);
void unregister_for_fork(PyObject* object) noexcept;

}  // namespace ductwell
