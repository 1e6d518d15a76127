/*
 * Looks up the SPSCQueue type once and builds queues by calling it from C++ in the argument form
 * the caller picks. bind_queue_type() must run before queue_type(), is_queue() or new_queue(),
 * which all read the type it stores; the module's initialise() therefore calls it first.
 */
#include "queue_binding.hpp"

#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/native_table.hpp>

#include "parts.hpp"

namespace ductwell {

namespace {

// Bound once at import and kept for the process.
pyext::BoundType<zelto::SPSCQueueTable> bound_queue;

}  // namespace

void bind_queue_type()
{
    bound_queue = pyext::bind_type<zelto::SPSCQueueTable>("zelto.spsc_queue.spsc_queue", "SPSCQueue",
                                                          zelto::spsc_queue_basicsize);
}

PyTypeObject* queue_type() { return bound_queue.type; }

pyext::Ref new_queue(const QueueSettings& settings, QueueCall call)
{
    using pyext::require;
    // slot_size comes before capacity, the reverse of ZelPipe's own order. block_on_full stays
    // last so that the four-keyword form can leave it out.
    pyext::Ref values[] = {
        require(PyLong_FromSize_t(settings.slot_size)),
        require(PyLong_FromSize_t(settings.capacity)),
        pyext::from_bool(settings.overwrite),
        pyext::from_bool(settings.zerocopy),
        pyext::from_bool(settings.block_on_full),
    };
    PyObject* arguments[] = {values[0].get(), values[1].get(), values[2].get(), values[3].get(), values[4].get()};
    PyObject* callable = reinterpret_cast<PyObject*>(queue_type());

    if (call == QueueCall::positional)
        return require(PyObject_Vectorcall(callable, arguments, 5, nullptr));
    const bool with_blocking = call == QueueCall::keywords;
    pyext::Ref names = with_blocking
        ? require(Py_BuildValue("(sssss)", "slot_size", "capacity", "overwrite", "zerocopy", "block_on_full"))
        : require(Py_BuildValue("(ssss)", "slot_size", "capacity", "overwrite", "zerocopy"));
    // With a positional count of 0, the names tuple decides how many values are read: four names
    // leave the fifth value unused.
    return require(PyObject_Vectorcall(callable, arguments, 0, names.get()));
}

}  // namespace ductwell
