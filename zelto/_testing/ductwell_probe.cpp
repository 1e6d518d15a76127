// Probes of the message bridge, written only against zelto/ductwell.hpp as
// a third-party module would be: native producer and consumer threads on a
// ZelPipe, and calls of the conversion functions and CBufferView loaders.
//
//   pipe_transfer(pipe, count, min_size=16, max_size=64, use_table=False)
//       moves `count` sequence-numbered, checksummed messages from a native
//       producer thread to a native consumer thread through the pipe's entry
//       fields (or its table entries), without the GIL; returns a dict
//       {"received", "corrupt", "out_of_order", "push_error", "pop_error"}.
//   pipe_entries(pipe)       names of the entries in push_fn, pop_fn, release_fn
//   pipe_call(pipe, entry, message=None)
//       one call of a table entry: pushes give their result, pops
//       (rc, bytes or None) - a pop waits for a message -, releases None.
//   convert(function, obj)   bytes copied from the (data, len) that
//                            obj_to_cbuf / buf_to_cbuf / bytes_to_cbuf /
//                            str_to_cbuf give (named without "_to_cbuf")
//   view_load(view, obj, entry=None)
//       loads through `loader` or the table entry named `entry`; returns a
//       copy of (data, len)
//   view_state(view)         {"data_null", "len", "msg_kind", "buffer", "tmp", "loader"}
#include "probes.hpp"
#include "messages.hpp"

#include <zelto/ductwell.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace zelto_testing {

namespace {

// The imported function tables and types that the probes work through. The three members are
// filled together by bridge(), so a probe that gets a Bridge can use each part without checking it
// again.
struct Bridge {
    zelto::DuctwellConversions conversions;
    zelto::DuctwellBufferView buffer_view;
    zelto::DuctwellPipe pipe;
};

// Imported on first use and kept for the process.
const Bridge* bridge()
{
    // The ready flag is plain data, so bridge() has to be called with the GIL held. A failed
    // import leaves ready false and the Python error set; the next call then starts over instead
    // of returning a half-filled Bridge.
    static Bridge imported;
    static bool ready = false;
    if (!ready) {
        // Filled in a local first, so that imported changes only once all three imports have
        // succeeded.
        Bridge found{};
        if (zelto::import_conversions(found.conversions) < 0 || zelto::import_buffer_view(found.buffer_view) < 0)
            return nullptr;
        if (zelto::import_zel_pipe(found.pipe) < 0) {
            // The buffer view import left a reference to its type in found, which is about to be
            // dropped. On success that reference passes to imported and is never given back.
            Py_DECREF(found.buffer_view.type);
            return nullptr;
        }
        imported = found;
        ready = true;
    }
    return &imported;
}

// Turns an argument into its C struct, or sets TypeError and gives null. The result is the same
// borrowed reference as the argument, so it is valid only as long as the caller's arguments are.
template <class Object>
Object* checked(PyObject* object, PyTypeObject* type)
{
    // Instances of subclasses pass too, since their memory begins with the base struct.
    if (!PyObject_TypeCheck(object, type)) {
        PyErr_Format(PyExc_TypeError, "expected %.200s, got %.200s", type->tp_name, Py_TYPE(object)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<Object*>(object);
}

// Copies the bytes into a new Python object, so callers must run it before they release whatever
// owns data. Null data is an error even when len is 0: an empty message still needs a non-null
// pointer.
PyObject* copy_of(const char* data, std::size_t len)
{
    if (!data) {
        PyErr_SetString(PyExc_AssertionError, "a successful conversion gave a null data pointer");
        return nullptr;
    }
    return PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
}

// Results of one side of a transfer. Each thread gets its own Tally, which is why plain integers
// are enough: the producer writes push_error only, the consumer the other four fields.
struct Tally {
    std::uint64_t received = 0;
    std::uint64_t corrupt = 0;
    std::uint64_t out_of_order = 0;
    int push_error = 0;
    int pop_error = 0;
};

// Uses tally.received as the sequence number expected next, so it must run before the consumer
// raises that count. A corrupt message is not also counted as out of order. One lost message
// shifts the rest: after 0, 1, 3, 4 the expected numbers were 0, 1, 2, 3, which makes out_of_order
// 2.
void check_message(const char* data, std::size_t len, const MessageShape& shape, Tally& tally)
{
    const std::optional<std::uint64_t> sequence = intact_sequence(data, len, shape);
    if (!sequence)
        ++tally.corrupt;
    else if (*sequence != tally.received)
        ++tally.out_of_order;
}

// The entries a transfer runs through: the pipe's own fields, or the table.
struct PipeEntries {
    zelto::PipePush push;
    zelto::PipePop pop;
    zelto::PipeRelease release;
};

// Thread body that runs without the GIL, so it must not touch Python objects or set exceptions; a
// failure is passed back as a number in the tally.
void produce(zelto::ZelPipeObject* pipe, PipeEntries entries, std::uint64_t count, MessageShape shape, Tally& tally)
{
    std::vector<unsigned char> message;
    for (std::uint64_t sequence = 0; sequence < count; ++sequence) {
        write_message(message, sequence, shape);
        int rc;
        // Full is the one result that is retried, with the same bytes, so a slow consumer delays a
        // message but does not make the producer skip it. Any other result ends the loop and is
        // judged below.
        while ((rc = entries.push(pipe, reinterpret_cast<const char*>(message.data()), message.size())) == zelto::Full)
            std::this_thread::yield();
        if (rc < 0) {
            tally.push_error = rc;
            // The consumer waits for messages that will not come.
            auto* queue = reinterpret_cast<zelto::SPSCQueueObject*>(pipe->queue);
            queue->native_table->close(queue);
            return;
        }
    }
}

void consume(zelto::ZelPipeObject* pipe, PipeEntries entries, std::uint64_t count, MessageShape shape, Tally& tally)
{
    while (tally.received < count) {
        const char* data = nullptr;
        std::size_t len = 0;
        const int rc = entries.pop(pipe, &data, &len);
        // Nothing was handed over in this case, so there is no message to release. The code is
        // kept for the result dict and the messages received so far stay counted.
        if (rc != zelto::Stored) {
            tally.pop_error = rc;
            return;
        }
        // The message is read in place through data, so the check has to come before release gives
        // the slot back to the pipe.
        check_message(data, len, shape, tally);
        ++tally.received;
        entries.release(pipe);
    }
}

PyObject* pipe_transfer(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"pipe", "count", "min_size", "max_size", "use_table", nullptr};
    // Borrowed from args, which the caller keeps alive for the whole call; the pipe therefore
    // outlives both threads even while the GIL is released.
    PyObject* object;
    unsigned long long count;
    Py_ssize_t min_size = message_header_size, max_size = 64;
    int use_table = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OK|nnp", const_cast<char**>(keywords), &object, &count, &min_size,
                                     &max_size, &use_table))
        return nullptr;
    const Bridge* api = bridge();
    if (!api)
        return nullptr;
    auto* pipe = checked<zelto::ZelPipeObject>(object, api->pipe.type);
    if (!pipe)
        return nullptr;
    if (!pipe->push_fn) {
        PyErr_SetString(PyExc_ValueError, "the pipe's __init__ has not run");
        return nullptr;
    }
    // Negative sizes fail here as well, so the casts to size_t below cannot wrap: min_size = -1 is
    // less than 16 and is refused.
    if (min_size < static_cast<Py_ssize_t>(message_header_size) || max_size < min_size) {
        PyErr_SetString(PyExc_ValueError, "need 16 <= min_size <= max_size");
        return nullptr;
    }

    const zelto::ZelPipeTable& table = *api->pipe.table;
    // The pipe's kind is read off its push entry. Push, pop and release must come from the same
    // family, so this one test selects all three table entries.
    const bool variable = pipe->push_fn == table.push_var;
    PipeEntries entries{pipe->push_fn, pipe->pop_fn, pipe->release_fn};
    if (use_table) {
        entries = variable ? PipeEntries{table.push_var, table.pop_var, table.release_var}
                           : PipeEntries{table.push, table.pop, table.release};
    }
    const MessageShape shape{static_cast<std::size_t>(min_size), static_cast<std::size_t>(max_size)};
    // Declared before the GIL block because the macros open and close a C++ scope, and the return
    // statement after it still needs both tallies.
    Tally produced, consumed;
    // The joins below can block for long; holding the GIL meanwhile would stop every other Python
    // thread.
    Py_BEGIN_ALLOW_THREADS
    std::thread consumer(consume, pipe, entries, count, shape, std::ref(consumed));
    // std::ref makes the thread write to this function's tally, as std::thread would otherwise
    // pass on a copy of its own.
    std::thread producer(produce, pipe, entries, count, shape, std::ref(produced));
    // Both joins must finish before the tallies are read: they make the threads' plain writes
    // visible here and end all use of these locals.
    producer.join();
    consumer.join();
    Py_END_ALLOW_THREADS
    return Py_BuildValue("{sKsKsKsisi}", "received", consumed.received, "corrupt", consumed.corrupt, "out_of_order",
                         consumed.out_of_order, "push_error", produced.push_error, "pop_error", consumed.pop_error);
}

// Finds the name by comparing addresses. The entries have different function types, so they are
// compared as untyped pointers. Null gives a null name, which the "z" format in pipe_entries turns
// into None.
const char* pipe_entry_name(const zelto::ZelPipeTable& table, const void* entry)
{
    if (!entry)
        return nullptr;
    if (entry == reinterpret_cast<const void*>(table.push))
        return "push";
    if (entry == reinterpret_cast<const void*>(table.push_var))
        return "push_var";
    if (entry == reinterpret_cast<const void*>(table.pop))
        return "pop";
    if (entry == reinterpret_cast<const void*>(table.pop_var))
        return "pop_var";
    if (entry == reinterpret_cast<const void*>(table.release))
        return "release";
    if (entry == reinterpret_cast<const void*>(table.release_var))
        return "release_var";
    return "unknown";
}

PyObject* pipe_entries(PyObject*, PyObject* object)
{
    const Bridge* api = bridge();
    auto* pipe = api ? checked<zelto::ZelPipeObject>(object, api->pipe.type) : nullptr;
    if (!pipe)
        return nullptr;
    const zelto::ZelPipeTable& table = *api->pipe.table;
    return Py_BuildValue("(zzz)", pipe_entry_name(table, reinterpret_cast<const void*>(pipe->push_fn)),
                         pipe_entry_name(table, reinterpret_cast<const void*>(pipe->pop_fn)),
                         pipe_entry_name(table, reinterpret_cast<const void*>(pipe->release_fn)));
}

PyObject* pipe_call(PyObject*, PyObject* args)
{
    PyObject* object;
    const char* entry;
    // Zeroed so that a call without a message has null data and length 0, and so that
    // PyBuffer_Release at the end does nothing.
    Py_buffer message{};
    if (!PyArg_ParseTuple(args, "Os|y*", &object, &entry, &message))
        return nullptr;
    // From here on the function does not return early: the message buffer may be held, so failures
    // leave result null and run on to the release at the end.
    const Bridge* api = bridge();
    auto* pipe = api ? checked<zelto::ZelPipeObject>(object, api->pipe.type) : nullptr;
    PyObject* result = nullptr;
    if (pipe) {
        const zelto::ZelPipeTable& table = *api->pipe.table;
        // Makes the comparisons below go by content; == on the char pointer would compare
        // addresses.
        const std::string_view name = entry;
        const auto* data = static_cast<const char*>(message.buf);
        const auto len = static_cast<std::size_t>(message.len);
        const char* popped = nullptr;
        std::size_t popped_len = 0;
        int rc;
        if (name == "push" || name == "push_var") {
            Py_BEGIN_ALLOW_THREADS
            rc = (name == "push" ? table.push : table.push_var)(pipe, data, len);
            Py_END_ALLOW_THREADS
            result = PyLong_FromLong(rc);
        } else if (name == "pop" || name == "pop_var") {
            // Without the GIL, another Python thread can push the message this pop is waiting for.
            // The bytes are copied into the result, but the slot stays taken until the caller
            // makes a separate release call.
            Py_BEGIN_ALLOW_THREADS
            rc = (name == "pop" ? table.pop : table.pop_var)(pipe, &popped, &popped_len);
            Py_END_ALLOW_THREADS
            result = rc == zelto::Stored ? Py_BuildValue("(iy#)", rc, popped, static_cast<Py_ssize_t>(popped_len))
                                         : Py_BuildValue("(iO)", rc, Py_None);
        } else if (name == "release" || name == "release_var") {
            (name == "release" ? table.release : table.release_var)(pipe);
            result = Py_NewRef(Py_None);
        } else {
            PyErr_Format(PyExc_ValueError, "no pipe entry %s", entry);
        }
    }
    PyBuffer_Release(&message);
    return result;
}

// ---------------------------------------------------------------------------
// Conversions and views.

PyObject* convert(PyObject*, PyObject* args)
{
    const char* function;
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "sO", &function, &obj))
        return nullptr;
    const Bridge* api = bridge();
    if (!api)
        return nullptr;
    const zelto::DuctwellConversions& convert = api->conversions;
    const std::string_view name = function;
    // Out-values the functions must reset on failure start non-null.
    const char* data = "unset";
    std::size_t len = 0;

    if (name == "obj") {
        // Starts as a non-null borrowed None, so a failure that leaves it untouched can be told
        // from one that clears it. After success it holds a reference that belongs to this
        // function.
        PyObject* tmp = Py_None;
        if (convert.obj_to_cbuf(obj, &tmp, &data, &len) < 0) {
            if (tmp)
                PyErr_SetString(PyExc_AssertionError, "obj_to_cbuf failed without clearing *tmp");
            return nullptr;
        }
        PyObject* copy = copy_of(data, len);
        Py_DECREF(tmp);  // the caller's to release, once the bytes are used
        return copy;
    }
    if (name == "buf") {
        Py_buffer view{};
        if (convert.buf_to_cbuf(obj, &view, &data, &len) < 0)
            return nullptr;
        // Copied while the view is still held, since data may point into the exporter's memory.
        PyObject* copy = copy_of(data, len);
        PyBuffer_Release(&view);
        return copy;
    }
    if (name == "bytes") {
        if (!PyBytes_Check(obj)) {  // the function itself trusts its caller
            PyErr_SetString(PyExc_TypeError, "bytes_to_cbuf takes bytes");
            return nullptr;
        }
        // Stricter than the other conversions: a positive result counts as a failure here too.
        if (convert.bytes_to_cbuf(obj, &data, &len) != 0) {
            PyErr_SetString(PyExc_AssertionError, "bytes_to_cbuf did not return 0");
            return nullptr;
        }
        return copy_of(data, len);
    }
    if (name == "str") {
        if (convert.str_to_cbuf(obj, &data, &len) < 0) {
            // data began as "unset", so it is null only if the function reset it. In that case the
            // conversion's own exception reaches the caller; otherwise the assertion replaces it.
            if (data)
                PyErr_SetString(PyExc_AssertionError, "str_to_cbuf failed without clearing *data");
            return nullptr;
        }
        return copy_of(data, len);
    }
    PyErr_Format(PyExc_ValueError, "no conversion %s", function);
    return nullptr;
}

// Gives null for an unknown name and sets no Python error; view_load does that.
zelto::CBufferViewLoader view_entry(const zelto::CBufferViewTable& table, std::string_view name)
{
    if (name == "load_bytes")
        return table.load_bytes;
    if (name == "load_buf")
        return table.load_buf;
    if (name == "load_str")
        return table.load_str;
    if (name == "load_obj")
        return table.load_obj;
    if (name == "load")
        return table.load;
    return nullptr;
}

// The reverse of view_entry, built on it so that the two agree on names. If two entries held the
// same function, the earlier name in the list would be given.
const char* view_entry_name(const zelto::CBufferViewTable& table, zelto::CBufferViewLoader loader)
{
    for (const char* name : {"load_bytes", "load_buf", "load_str", "load_obj", "load"}) {
        if (view_entry(table, name) == loader)
            return name;
    }
    return "unknown";
}

PyObject* view_load(PyObject*, PyObject* args)
{
    PyObject* object;
    PyObject* message;
    const char* entry = nullptr;
    if (!PyArg_ParseTuple(args, "OO|z", &object, &message, &entry))
        return nullptr;
    const Bridge* api = bridge();
    auto* view = api ? checked<zelto::CBufferViewObject>(object, api->buffer_view.type) : nullptr;
    if (!view)
        return nullptr;
    // An omitted entry and an explicit None both leave entry null, and then the view's own loader
    // is used.
    zelto::CBufferViewLoader loader = entry ? view_entry(*api->buffer_view.table, entry) : view->loader;
    if (!loader) {
        PyErr_Format(PyExc_ValueError, "no view entry %s", entry);
        return nullptr;
    }
    if (loader(view, message) < 0)
        return nullptr;
    // The loader leaves its result in the view's fields, so the copy is made from there.
    return copy_of(view->data, view->len);
}

// Reads the fields as they stand and loads nothing. "buffer" is the object that exported the
// view's buffer, not its bytes, and "data_null" tells null data from an empty message, as both
// have len 0. The "O" formats take their own references, so the view keeps its own.
PyObject* view_state(PyObject*, PyObject* object)
{
    const Bridge* api = bridge();
    auto* view = api ? checked<zelto::CBufferViewObject>(object, api->buffer_view.type) : nullptr;
    if (!view)
        return nullptr;
    return Py_BuildValue("{sOsnsisOsOss}", "data_null", view->data ? Py_False : Py_True, "len",
                         static_cast<Py_ssize_t>(view->len), "msg_kind", static_cast<int>(view->msg_kind), "buffer",
                         view->buf.obj ? view->buf.obj : Py_None, "tmp", view->tmp ? view->tmp : Py_None, "loader",
                         view_entry_name(*api->buffer_view.table, view->loader));
}

}  // namespace

// Outside the unnamed namespace, so other source files can link to it. METH_O functions get their
// one argument directly instead of in a tuple, and the all-null entry marks the end of the table.
PyMethodDef ductwell_probes[] = {
    {"pipe_transfer", as_cfunction(pipe_transfer), METH_VARARGS | METH_KEYWORDS,
     "pipe_transfer(pipe, count, min_size=16, max_size=64, use_table=False) -> dict"},
    {"pipe_entries", pipe_entries, METH_O, "pipe_entries(pipe) -> (push_fn, pop_fn, release_fn) names"},
    {"pipe_call", pipe_call, METH_VARARGS, "pipe_call(pipe, entry, message=None)"},
    {"convert", convert, METH_VARARGS, "convert(function, obj) -> bytes"},
    {"view_load", view_load, METH_VARARGS, "view_load(view, obj, entry=None) -> bytes"},
    {"view_state", view_state, METH_O, "view_state(view) -> dict"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zelto_testing
