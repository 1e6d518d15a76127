// The parts of zelto.utils.ductwell.ductwell, each added to the module by
// its own file, and the little they share.
#pragma once

#include <Python.h>

#include <pyext/ref.hpp>

namespace ductwell {

inline constexpr const char* module_name = "zelto.utils.ductwell.ductwell";

// The module (borrowed: once imported, it lives for the process).
PyObject* module();

// With the GIL; throw PythonError. The module's `asyncio` and one of its
// attributes; the event loop running on this thread, or null for none.
pyext::Ref asyncio_module();
pyext::Ref asyncio_attribute(const char* name);
pyext::Ref running_loop();

void bind_queue_type();                       // queue_binding.cpp
void add_conversions(PyObject* module);       // conversion.cpp
void add_buffer_view(PyObject* module);       // buffer_view.cpp
void add_pipe(PyObject* module);              // pipe.cpp
void add_socket_setup(PyObject* module);      // socket_setup.cpp
void add_wake_probe(PyObject* module);        // wake_probe.cpp
void add_async_queue(PyObject* module);       // async_queue.cpp
void add_async_dispatcher(PyObject* module);  // async_dispatcher.cpp
void add_sync_dispatcher(PyObject* module);   // sync_dispatcher.cpp
void add_batch_dispatcher(PyObject* module);  // batch_dispatcher.cpp

}  // namespace ductwell
