// The bridge's side of SPSCQueue: the type bound at import, construction
// with the argument forms its callers use, and access from owned fields.
#pragma once

#include <Python.h>

#include <pyext/ref.hpp>
#include <zelto/spsc_queue.hpp>

#include <cstddef>

namespace ductwell {

PyTypeObject* queue_type();

inline bool is_queue(PyObject* object) { return PyObject_TypeCheck(object, queue_type()); }

// The queue in an owned field that holds an SPSCQueue or None (or nothing
// yet); null when there is none. Reads no reference count, so it needs no GIL.
inline zelto::SPSCQueueObject* queue_in(PyObject* field) noexcept
{
    if (!field || field == Py_None)
        return nullptr;
    return reinterpret_cast<zelto::SPSCQueueObject*>(field);
}

struct QueueSettings {
    std::size_t slot_size;
    std::size_t capacity;
    bool overwrite;
    bool zerocopy;
    bool block_on_full;
};

// How the constructor is called: each class of the bridge has its own form,
// and a queue type may tell them apart.
enum class QueueCall {
    keywords,                // all five by keyword
    keywords_but_blocking,   // slot_size, capacity, overwrite, zerocopy by keyword
    positional,              // all five by position
};

pyext::Ref new_queue(const QueueSettings& settings, QueueCall call);

}  // namespace ductwell
