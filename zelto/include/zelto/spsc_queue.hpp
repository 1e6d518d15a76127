// The native interface of zelto.spsc_queue.spsc_queue.SPSCQueue.
//
// An SPSCQueue carries raw byte messages from one producer thread to one
// consumer thread without locks. Other extension modules call it through the
// method table that every instance points to; no entry needs the GIL, so a
// producer and a consumer run them without it, and `close` may come from a
// third thread.
//
//     auto queue_type = zelto::import_type("zelto.spsc_queue.spsc_queue", "SPSCQueue",
//                                          zelto::spsc_queue_basicsize);
//     auto* queue = reinterpret_cast<zelto::SPSCQueueObject*>(instance);
//     int rc = queue->native_table->try_push(queue, data, len);
//
// Two families of operations share one queue, one family at a time: the
// first operation of either family (or variable_size=True at construction)
// fixes it, and the other family then gets `WrongFamily`.
//
// Fixed-size family: `capacity` messages of at most `slot_size` bytes each.
//   push / try_push (data, len) -> result;
//   pop (out data, out len) -> 1 with a message, readable until `release`;
//   try_pop -> 1 with a message, readable until the next consumer call;
//   release () frees what the last pop handed out.
// Variable-size family: length-prefixed records in a byte ring of
//   capacity * slot_size bytes; any record that fits is accepted once there
//   is room. A popped record stays readable until the next consumer call;
//   no release follows (a release is harmless).
//
// Options (constructor keywords):
//   overwrite      a full queue drops its oldest message not yet handed to
//                  the consumer and stores the new one (StoredDroppedOldest);
//                  a message the consumer holds is never overwritten.
//   block_on_full  push/push_var wait for room (a short spin, then a futex
//                  wait) until stored or closed; try_push* never wait.
//   zerocopy       pop/try_pop hand out the slot itself instead of a copy in
//                  the consumer's scratch buffer; validity rules are the same.
//
// pop/pop_var wait for a message and return Closed once the queue is closed
// and drained; messages pushed before close() can still be popped. close()
// is idempotent and wakes a waiting consumer and a blocked producer.
#pragma once

#include <Python.h>

#include <cstddef>

namespace zelto {

// Results of the push and pop entries.
enum QueueResult : int {
    Stored = 1,               // pushed; for pops: a message is in (data, len)
    StoredDroppedOldest = 2,  // pushed, and overwrite dropped the oldest message
    Full = 0,                 // not stored: no room; for try_pop: empty
    Closed = -1,              // the queue is closed (for pops: closed and drained)
    TooLarge = -2,            // the message can never fit; it was not truncated
    WrongFamily = -3,         // the queue is in use by the other family
    NoQueue = -4,             // the owning object has no queue (its constructor never ran)
};

struct SPSCQueueObject;

// The method table, in its published order.
struct SPSCQueueTable {
    int (*push)(SPSCQueueObject* self, const char* data, std::size_t len);
    int (*try_push)(SPSCQueueObject* self, const char* data, std::size_t len);
    int (*push_var)(SPSCQueueObject* self, const char* data, std::size_t len);
    int (*try_push_var)(SPSCQueueObject* self, const char* data, std::size_t len);
    void (*reserved)(SPSCQueueObject* self);  // does nothing
    int (*pop)(SPSCQueueObject* self, const char** data, std::size_t* len);
    void (*release)(SPSCQueueObject* self);
    int (*try_pop)(SPSCQueueObject* self, const char** data, std::size_t* len);
    int (*pop_var)(SPSCQueueObject* self, const char** data, std::size_t* len);
    int (*try_pop_var)(SPSCQueueObject* self, const char** data, std::size_t* len);
    void (*close)(SPSCQueueObject* self);
};

// What callers may read of an instance; the rest is private.
struct SPSCQueueObject {
    PyObject_HEAD
    const SPSCQueueTable* native_table;
};

// The instance size callers are built against.
inline constexpr Py_ssize_t spsc_queue_basicsize = 232;

}  // namespace zelto
