// The native interface of zelto.utils.ductwell.ductwell, the message bridge.
//
// Native producers hand byte messages, given as (data, len), to Python
// consumers through a dispatcher or a pipe; Python messages become (data,
// len) pairs through the conversion functions or a CBufferView. Everything
// here is reached through the bridge's published tables:
//
//     zelto::DuctwellPipe pipe;
//     if (zelto::import_zel_pipe(pipe) < 0)
//         return nullptr;                                 // exception set
//     auto* channel = reinterpret_cast<zelto::ZelPipeObject*>(instance);
//     int rc = channel->push_fn(channel, data, len);
//
// Results of the push and pop entries are those of the queue
// (zelto::QueueResult in spsc_queue.hpp); an object whose constructor never
// ran has no queue, and every entry of it returns NoQueue (-4) without
// touching anything.
//
// Threads: the conversions, the view's loaders and the import helpers need
// the GIL. The push and pop entries of pipes and dispatchers need no GIL and
// touch no Python object; one producer thread and one consumer thread may use
// an object at a time, while the object stays alive.
//
// Lifetime: an object is initialised once (a second __init__ raises
// RuntimeError), so its queue never changes under a producer, and the queue
// takes its family (fixed, or variable-size) when the object is made: the
// other family's entries return WrongFamily (-3) and change nothing. A
// dispatcher is set up once and ends once; from its end on it refuses pushes
// with Closed (-1): after close(), destruction or collection, once its
// consumer ended (its callback raised, its reader task was cancelled), at
// interpreter exit, and in a child made by fork() for every dispatcher the
// parent had (its thread or loop did not come along). setup() then raises
// RuntimeError. A push already under way when the end comes may still store
// its message; the dispatcher's `dropped` counts it with the rest that will
// never be delivered.
#pragma once

#include <Python.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <zelto/import.hpp>
#include <zelto/spsc_queue.hpp>

namespace zelto {

inline constexpr const char* ductwell_module_name = "zelto.utils.ductwell.ductwell";

// ---------------------------------------------------------------------------
// Conversions: Python object -> (data, len), without copying the bytes.
// Each returns 0, or -1 with a Python exception set.

// How a CBufferView loads its messages (plain integers at the Python level).
enum MsgKind : std::int32_t {
    MsgBytes = 0,  // a bytes object or subclass: its storage (anything else: TypeError)
    MsgStr = 1,    // a str: the UTF-8 form cached inside it
    MsgBuf = 2,    // anything with the buffer protocol: a simple buffer, held
    MsgObj = 3,    // anything bytes() accepts but an int: a new bytes object, held
    MsgAuto = 4,   // by type, in the order bytes, str, buffer, bytes(); also any other value
};

// (obj, tmp, data, len): *tmp receives a new bytes object (null on failure)
// whose storage (data, len) describes; the caller releases *tmp after use.
using ObjToCbuf = int (*)(PyObject* obj, PyObject** tmp, const char** data, std::size_t* len);
// (obj, view, data, len): a simple buffer request into the caller's record;
// the caller releases it with PyBuffer_Release after use.
using BufToCbuf = int (*)(PyObject* obj, Py_buffer* view, const char** data, std::size_t* len);
// (obj, data, len): the storage of a bytes object or subclass; TypeError for
// anything else.
using BytesToCbuf = int (*)(PyObject* obj, const char** data, std::size_t* len);
// (obj, data, len): the UTF-8 form cached in a str (*data null on failure);
// it lives as long as the str.
using StrToCbuf = int (*)(PyObject* obj, const char** data, std::size_t* len);

// The capsule names under which "__pyx_capi__" publishes them.
inline constexpr const char* obj_to_cbuf_signature = "int (PyObject *, PyObject **, char const **, size_t *)";
inline constexpr const char* buf_to_cbuf_signature = "int (PyObject *, Py_buffer *, char const **, size_t *)";
inline constexpr const char* bytes_to_cbuf_signature = "int (PyObject *, char const **, size_t *)";
inline constexpr const char* str_to_cbuf_signature = "int (PyObject *, char const **, size_t *)";

// ---------------------------------------------------------------------------
// CBufferView: a reusable converter whose message kind is fixed at
// construction. Call `loader` (or a table entry) with a message, then read
// `data` and `len`; they stay valid until the next load, as long as:
//   bytes, str  - the caller keeps the message alive;
//   buffer      - the view holds the buffer until its next buffer load or
//                 its destruction (a bytearray cannot be resized meanwhile);
//   bytes()     - the view holds the new object in `tmp` until its next
//                 bytes() load or its destruction.
// Loading with another loader leaves what the view holds in place.

struct CBufferViewObject;
using CBufferViewLoader = int (*)(CBufferViewObject* self, PyObject* obj);

struct CBufferViewTable {
    CBufferViewLoader load_bytes;
    CBufferViewLoader load_buf;
    CBufferViewLoader load_str;
    CBufferViewLoader load_obj;
    CBufferViewLoader load;  // the MsgAuto rule
};

struct CBufferViewObject {
    PyObject_HEAD
    const CBufferViewTable* native_table;
    const char* data;  // the last loaded message; null until the first load
    std::size_t len;   // its length in bytes; 0 until the first load
    std::int32_t msg_kind;
    Py_buffer buf;             // held by the buffer loader; owned by the view
    PyObject* tmp;             // held by the bytes() loader, or null; owned by the view
    CBufferViewLoader loader;  // the table entry that msg_kind selects
};

// ---------------------------------------------------------------------------
// ZelPipe: one queue between a native producer and a native consumer.
//
//     int rc = pipe->pop_fn(pipe, &data, &len);   // waits for a message
//     if (rc == zelto::Stored) { use(data, len); pipe->release_fn(pipe); }
//
// The entry fields are null until the pipe's __init__ has run; the table
// entries themselves work on any pipe: without a queue, pushes and pops
// return NoQueue and the releases do nothing.

struct ZelPipeObject;
using PipePush = int (*)(ZelPipeObject* self, const char* data, std::size_t len);
using PipePop = int (*)(ZelPipeObject* self, const char** data, std::size_t* len);
using PipeRelease = void (*)(ZelPipeObject* self);

struct ZelPipeTable {
    PipePush push;
    PipePush push_var;
    PipePop pop;      // waits; 1: a message, readable until release
    PipePop pop_var;  // waits; 1: a message, readable until the next pop
    PipeRelease release;
    PipeRelease release_var;  // does nothing: variable-size pops need no release
};

struct ZelPipeObject {
    PyObject_HEAD
    const ZelPipeTable* native_table;
    PyObject* queue;         // the SPSCQueue, or None before __init__
    PipePush push_fn;        // push or push_var, by variable_size
    PipePop pop_fn;          // pop or pop_var
    PipeRelease release_fn;  // release or release_var
};

// ---------------------------------------------------------------------------
// The wake-up endpoint of a dispatcher: after every message its queue
// stored, the producer sends a one-byte datagram (value 1) to the
// dispatcher's own loopback UDP socket, on which the consumer sleeps.
//
// The handle is atomic because a producer may push while another thread
// closes the dispatcher. The order that keeps a datagram from ever going to
// a descriptor that was closed (and perhaps reused by an unrelated socket):
//   sender:  ++senders_in_flight; h = fd; if h != -1: sendto(h, addr);
//            --senders_in_flight
//   closer:  fd = -1; wait until senders_in_flight == 0; only then close
//            the socket
//   opener:  fill addr, then store fd last (a half-made endpoint is never
//            used).

#ifdef _WIN32
using SocketHandle = std::uint64_t;
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle no_socket = static_cast<SocketHandle>(-1);

struct WakeEndpoint {
    std::atomic<SocketHandle> fd;  // no_socket (-1) while there is no socket
    sockaddr_in addr;              // the socket's own bound address; all zero until set up
    std::atomic<std::uint32_t> senders_in_flight;
};

// ---------------------------------------------------------------------------
// Dispatchers: native producers to Python callbacks. All start with the
// same head, so the wake-up push entries serve every class.
//
//     auto* dispatcher = reinterpret_cast<zelto::AsyncDispatcherObject*>(instance);
//     int rc = dispatcher->push_fn(instance, data, len);  // > 0: stored
//
// push_fn is null until the constructor has run.

struct DispatcherHead {
    PyObject_HEAD
    const void* native_table;  // the class's table (SyncDispatcherTable or AsyncDispatcherTable)
    PyObject* queue;           // the SPSCQueue, or None before the constructor ran
    WakeEndpoint wake;
};

// Push entries of both dispatchers; `dispatcher` is the instance itself.
using DispatcherPush = int (*)(PyObject* dispatcher, const char* data, std::size_t len);

// Native callers of `setup` pass this block, or null for both defaults
// (host '127.0.0.1', recvbuf 16777216): the first `count` values are used.
struct DispatcherSetupOptions {
    int count;
    PyObject* host;  // a str
    int recvbuf;
};

// Entries with a Python method of the same name (setup, close) call the
// override of a Python subclass instead, unless `skip_override` is non-zero.
// Those two return 0, or -1 with a Python exception set, and need the GIL;
// the push entries need no GIL.
using DispatcherSetup = int (*)(PyObject* self, int skip_override, const DispatcherSetupOptions* options);

struct SyncDispatcherTable {
    DispatcherSetup setup;
    DispatcherPush push_and_wake;      // try_push; a datagram when stored
    DispatcherPush push_var_and_wake;  // try_push_var; a datagram when stored
    DispatcherPush push;               // the queue's push, no datagram
    DispatcherPush push_var;           // the queue's push_var, no datagram
    // The consumer loops. setup() starts one on the dispatcher's own thread;
    // called here, one runs on the calling thread (with or without the GIL)
    // until close(), delivering to the callback with the GIL taken per batch.
    // Without a queue, on a closed dispatcher, or on one set up already (by
    // setup() or another consume entry), it reports a RuntimeError as
    // unraisable and returns. A callback that raises closes the dispatcher (later pushes
    // get Closed) and ends the loop; the error is reported as unraisable,
    // except a KeyboardInterrupt or SystemExit on a thread with a Python
    // thread state of its own (the main thread): the loop returns with it
    // set, and the caller checks PyErr_Occurred() with the GIL and raises it.
    void (*consume_try_pop)(PyObject* self);
    void (*consume_try_pop_var)(PyObject* self);
    void (*consume_pop)(PyObject* self);
    void (*consume_pop_var)(PyObject* self);
    int (*close)(PyObject* self, int skip_override);
};

struct SyncDispatcherObject {
    DispatcherHead head;
    std::int32_t detach;
    std::int32_t variable_size;
    DispatcherPush push_fn;  // the entry producers call, chosen by the flags
};

struct AsyncDispatcherTable {
    DispatcherSetup setup;
    DispatcherPush push_and_wake;
    DispatcherPush push_var_and_wake;
};

struct AsyncDispatcherObject {
    DispatcherHead head;
    DispatcherPush push_fn;  // push_and_wake, or push_var_and_wake with variable_size
};

// BatchDispatcher: AsyncDispatcher's instance head and table, so that a
// producer written for one drives the other through the same push_fn call.
// Its push entries store the message and send a wake-up only when the
// reader has said it is about to wait: while the reader is busy a push is a
// store into the queue and no system call. Results are those of the queue;
// a BatchDispatcher that is closed, whose reader has ended, or that a forked
// child inherited refuses with Closed.
using BatchDispatcherTable = AsyncDispatcherTable;
using BatchDispatcherObject = AsyncDispatcherObject;

// The instance sizes callers are built against; the classes keep the rest
// of these bytes private.
inline constexpr Py_ssize_t sync_dispatcher_basicsize = 192;
inline constexpr Py_ssize_t async_dispatcher_basicsize = 128;
inline constexpr Py_ssize_t batch_dispatcher_basicsize = 160;

// ---------------------------------------------------------------------------
// AsyncQueue: an asyncio-aware queue for coroutines of one loop.

struct AsyncQueueTable {
    // Starts the dispatch task that awaits callback(message) for each
    // message; calls a Python subclass's override unless `skip_override` is
    // non-zero. 0, or -1 with a Python exception set.
    int (*start_dispatcher)(PyObject* self, PyObject* callback, int skip_override);
};

struct AsyncQueueObject {
    PyObject_HEAD
    const AsyncQueueTable* native_table;
};

inline constexpr Py_ssize_t async_queue_basicsize = 80;

// ---------------------------------------------------------------------------
// Import helpers: each returns 0, or -1 with a Python exception set. The
// types are new references, kept for the life of the process.

struct DuctwellConversions {
    ObjToCbuf obj_to_cbuf;
    BufToCbuf buf_to_cbuf;
    BytesToCbuf bytes_to_cbuf;
    StrToCbuf str_to_cbuf;
};

template <class Table>
struct DuctwellType {
    PyTypeObject* type;
    const Table* table;
};

using DuctwellBufferView = DuctwellType<CBufferViewTable>;
using DuctwellPipe = DuctwellType<ZelPipeTable>;
using DuctwellSyncDispatcher = DuctwellType<SyncDispatcherTable>;
using DuctwellAsyncDispatcher = DuctwellType<AsyncDispatcherTable>;
using DuctwellBatchDispatcher = DuctwellType<BatchDispatcherTable>;
using DuctwellAsyncQueue = DuctwellType<AsyncQueueTable>;

namespace detail {

inline void* ductwell_function(const char* name, const char* signature)
{
    return import_function(ductwell_module_name, name, signature);
}

template <class Table>
int import_ductwell_type(DuctwellType<Table>& out, const char* name, Py_ssize_t basicsize)
{
    PyTypeObject* type = import_type(ductwell_module_name, name, basicsize);
    if (!type)
        return -1;
    const void* table = native_table_of(type);
    if (!table) {
        Py_DECREF(type);
        return -1;
    }
    out = {type, static_cast<const Table*>(table)};
    return 0;
}

}  // namespace detail

inline int import_conversions(DuctwellConversions& out)
{
    void* obj_to_cbuf = detail::ductwell_function("obj_to_cbuf", obj_to_cbuf_signature);
    void* buf_to_cbuf = obj_to_cbuf ? detail::ductwell_function("buf_to_cbuf", buf_to_cbuf_signature) : nullptr;
    void* bytes_to_cbuf = buf_to_cbuf ? detail::ductwell_function("bytes_to_cbuf", bytes_to_cbuf_signature) : nullptr;
    void* str_to_cbuf = bytes_to_cbuf ? detail::ductwell_function("str_to_cbuf", str_to_cbuf_signature) : nullptr;
    if (!str_to_cbuf)
        return -1;
    out = {reinterpret_cast<ObjToCbuf>(obj_to_cbuf), reinterpret_cast<BufToCbuf>(buf_to_cbuf),
           reinterpret_cast<BytesToCbuf>(bytes_to_cbuf), reinterpret_cast<StrToCbuf>(str_to_cbuf)};
    return 0;
}

inline int import_buffer_view(DuctwellBufferView& out)
{
    return detail::import_ductwell_type(out, "CBufferView", sizeof(CBufferViewObject));
}

inline int import_zel_pipe(DuctwellPipe& out)
{
    return detail::import_ductwell_type(out, "ZelPipe", sizeof(ZelPipeObject));
}

inline int import_sync_dispatcher(DuctwellSyncDispatcher& out)
{
    return detail::import_ductwell_type(out, "SyncDispatcher", sync_dispatcher_basicsize);
}

inline int import_async_dispatcher(DuctwellAsyncDispatcher& out)
{
    return detail::import_ductwell_type(out, "AsyncDispatcher", async_dispatcher_basicsize);
}

inline int import_batch_dispatcher(DuctwellBatchDispatcher& out)
{
    return detail::import_ductwell_type(out, "BatchDispatcher", batch_dispatcher_basicsize);
}

inline int import_async_queue(DuctwellAsyncQueue& out)
{
    return detail::import_ductwell_type(out, "AsyncQueue", async_queue_basicsize);
}

// Everything at once.
struct DuctwellApi {
    DuctwellConversions conversions;
    DuctwellBufferView buffer_view;
    DuctwellPipe pipe;
    DuctwellSyncDispatcher sync_dispatcher;
    DuctwellAsyncDispatcher async_dispatcher;
    DuctwellAsyncQueue async_queue;
    DuctwellBatchDispatcher batch_dispatcher;
};

inline int import_ductwell(DuctwellApi& out)
{
    DuctwellApi found{};
    const bool complete = import_conversions(found.conversions) == 0 && import_buffer_view(found.buffer_view) == 0
        && import_zel_pipe(found.pipe) == 0 && import_sync_dispatcher(found.sync_dispatcher) == 0
        && import_async_dispatcher(found.async_dispatcher) == 0 && import_async_queue(found.async_queue) == 0
        && import_batch_dispatcher(found.batch_dispatcher) == 0;
    if (!complete) {
        Py_XDECREF(found.buffer_view.type);
        Py_XDECREF(found.pipe.type);
        Py_XDECREF(found.sync_dispatcher.type);
        Py_XDECREF(found.async_dispatcher.type);
        Py_XDECREF(found.async_queue.type);
        Py_XDECREF(found.batch_dispatcher.type);
        return -1;
    }
    out = found;
    return 0;
}

}  // namespace zelto
