// BatchDispatcher: messages from native producers to a coroutine callback on
// an asyncio event loop, a batch at a time, with coalesced wake-ups.
//
// Producers push through the same native entries as AsyncDispatcher's (the
// instance head and table are AsyncDispatcher's), but a push sends a
// wake-up datagram only when the reader has announced that it is about to
// wait (wake_gate.hpp): while the reader works, a push is a store into the
// queue. On the loop, one reader task takes every message available, at
// most max_batch, as a list of bytes, awaits callback(list) once, and goes
// on, letting the loop run at least every 20 ms; with the queue empty it
// announces, looks again, and waits in the loop's socket receive.
//
// Set-up, close() and the reader's end are those of every dispatcher that
// reads on a loop (loop_dispatcher.hpp, over the life of lifecycle.hpp).
#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/coroutine.hpp>
#include <pyext/error.hpp>
#include <pyext/module.hpp>
#include <pyext/native_table.hpp>
#include <pyext/pickle.hpp>
#include <pyext/repr.hpp>
#include <zelto/ductwell.hpp>

#include "dispatcher_setup.hpp"
#include "lifecycle.hpp"
#include "loop_dispatcher.hpp"
#include "parts.hpp"
#include "queue_binding.hpp"
#include "wake_endpoint.hpp"
#include "wake_gate.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace ductwell {

namespace {

using pyext::Ref;
using pyext::require;

struct BatchDispatcher {
    LoopDispatcher common;  // published head and push_fn, callback, sock, task, life
    WakeGate gate;          // the reader's announcement, claimed by producers; trivially destructible
    std::size_t max_batch;
};
static_assert(std::is_trivially_destructible_v<WakeGate>);

// Native callers are built against the published size; the rest is private.
static_assert(sizeof(BatchDispatcher) <= zelto::batch_dispatcher_basicsize);

BatchDispatcher* as_dispatcher(PyObject* self) { return reinterpret_cast<BatchDispatcher*>(self); }

// Wake-ups are coalesced: one or two at a time ever wait in the socket, and
// the system's default buffer is plenty.
constexpr int default_recvbuf = 0;
constexpr std::size_t default_max_batch = 1024;

PyObject* reader_name;
PyObject* reader_qualname;

// ---------------------------------------------------------------------------
// Producers' entries: try_push, then a wake-up only for an announced wait.

template <int (*zelto::SPSCQueueTable::*try_push)(zelto::SPSCQueueObject*, const char*, std::size_t)>
int push_and_announce(PyObject* object, const char* data, std::size_t len) noexcept
{
    BatchDispatcher* self = as_dispatcher(object);
    zelto::SPSCQueueObject* queue = queue_of(&self->common);
    if (!queue)
        return zelto::NoQueue;
    const int rc = (queue->native_table->*try_push)(queue, data, len);
    if (rc > 0 && self->gate.claim())
        send_wakeup(&self->common.published.head.wake);
    return rc;
}

constexpr zelto::DispatcherPush push_fixed = push_and_announce<&zelto::SPSCQueueTable::try_push>;
constexpr zelto::DispatcherPush push_variable = push_and_announce<&zelto::SPSCQueueTable::try_push_var>;

// ---------------------------------------------------------------------------
// The reader.

using TryPop = int (*zelto::SPSCQueueTable::*)(zelto::SPSCQueueObject*, const char**, std::size_t*);

// Every message available, at most max_batch, in queue order, each copied
// into a bytes object as soon as it is popped (before anything that could
// run Python code); null when there is none.
Ref take_batch(zelto::SPSCQueueObject* queue, TryPop try_pop, std::size_t max_batch)
{
    const char* data = nullptr;
    std::size_t len = 0;
    if ((queue->native_table->*try_pop)(queue, &data, &len) != zelto::Stored)
        return {};
    Ref first = require(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
    Ref batch = require(PyList_New(0));
    pyext::require_status(PyList_Append(batch.get(), first.get()));
    while (static_cast<std::size_t>(PyList_GET_SIZE(batch.get())) < max_batch
           && (queue->native_table->*try_pop)(queue, &data, &len) == zelto::Stored) {
        Ref message = require(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
        pyext::require_status(PyList_Append(batch.get(), message.get()));
    }
    return batch;
}

Ref deliver(PyObject* callback, Ref batch)
{
    Ref keep_callback = Ref::borrow(callback);  // the call may replace the field
    return require(PyObject_CallOneArg(keep_callback.get(), batch.get()));
}

// A wake-up to wait for; just a turn of the loop when sleeping is not safe.
Ref yield_to_loop_unless(bool may_sleep, PyObject* loop, PyObject* sock)
{
    return may_sleep ? wait_for_wakeup(loop, sock) : yield_to_loop();
}

// When the reader lets the loop run although it has work: other tasks get
// a turn even when callbacks never wait, but not after every batch. A turn
// of the loop gives the GIL away (its selector polls without it), and a busy
// Python thread then keeps it for a whole switch interval (5 ms by default):
// yielding per batch would hand most of the time to that thread.
class LoopTurn {
public:
    static constexpr std::chrono::milliseconds interval{20};

    bool due() const { return std::chrono::steady_clock::now() - last_ >= interval; }
    void restart() { last_ = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A batch that was taken but finds the life ended before its call is
// counted as discarded.
template <TryPop try_pop>
pyext::Coroutine read_batches(Ref self, Ref loop, Ref sock)
{
    BatchDispatcher* dispatcher = as_dispatcher(self.get());
    LoopDispatcher* common = &dispatcher->common;
    LoopTurn turn;
    try {
        while (may_deliver(common)) {
            zelto::SPSCQueueObject* queue = queue_of(common);
            Ref batch = take_batch(queue, try_pop, dispatcher->max_batch);
            if (!batch) {
                // Announce, look once more, and only then wait: a producer
                // either finds the announcement or stored before this look.
                const bool may_sleep = dispatcher->gate.announce();
                batch = take_batch(queue, try_pop, dispatcher->max_batch);
                if (!batch) {
                    // (Not a conditional expression inside co_await: GCC 12
                    // was seen to evaluate both of its arms there.)
                    Ref wait = yield_to_loop_unless(may_sleep, loop.get(), sock.get());
                    co_await pyext::await(std::move(wait));
                    dispatcher->gate.withdraw();
                    turn.restart();
                    continue;
                }
                dispatcher->gate.withdraw();
            }
            if (!may_deliver(common)) {  // making the batch ran the collector, which may have closed it
                common->life.share()->discarded.fetch_add(static_cast<std::uint64_t>(PyList_GET_SIZE(batch.get())));
                break;
            }
            co_await pyext::await(deliver(common->callback, std::move(batch)));
            if (turn.due()) {
                co_await pyext::await(yield_to_loop());
                turn.restart();
            }
        }
    } catch (...) {
        if (!pyext::handling_foreign_exception())
            reader_ended(common);
        throw;
    }
    reader_ended(common);
    co_return Ref::none();
}

Ref make_reader(PyObject* self, PyObject* loop, PyObject* sock)
{
    pyext::Coroutine coroutine = as_dispatcher(self)->common.variable_size
        ? read_batches<&zelto::SPSCQueueTable::try_pop_var>(Ref::borrow(self), Ref::borrow(loop), Ref::borrow(sock))
        : read_batches<&zelto::SPSCQueueTable::try_pop>(Ref::borrow(self), Ref::borrow(loop), Ref::borrow(sock));
    coroutine.set_names(reader_name, reader_qualname);
    return Ref::steal(coroutine.release());
}

constexpr LoopDispatcherClass batch_class{"BatchDispatcher",
                                          "zelto.utils.ductwell.ductwell.BatchDispatcher.__dealloc__", make_reader};

using Setup = SetupEntries<setup_for<batch_class>, default_recvbuf>;

// ---------------------------------------------------------------------------
// Construction, garbage collection, destruction

constexpr zelto::BatchDispatcherTable native_table{Setup::entry, push_fixed, push_variable};

PyObject* dispatcher_new(PyTypeObject* type, PyObject*, PyObject*)
{
    return pyext::guarded_object([&] {
        Ref self = require(type->tp_alloc(type, 0));
        init_loop_dispatcher(self.get(), &native_table);
        BatchDispatcher* dispatcher = as_dispatcher(self.get());
        new (&dispatcher->gate) WakeGate();
        dispatcher->max_batch = default_max_batch;
        return self;
    });
}

constexpr pyext::Signature<7> init_parameters{
    "__init__", {"callback", "capacity", "slot_size", "overwrite", "zerocopy", "variable_size", "max_batch"}, 1};

int dispatcher_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return pyext::guarded_status([&] {
        const pyext::Arguments<7> arguments = pyext::parse(init_parameters, args, kwargs);
        PyObject* max_batch = arguments[6];
        BatchDispatcher* dispatcher = as_dispatcher(self);
        refuse_second_init(queue_of(&dispatcher->common) != nullptr, batch_class.name);
        const QueueSettings settings = read_queue_settings(init_parameters, arguments);
        const std::size_t batch_limit = max_batch ? pyext::to_size_t(max_batch) : default_max_batch;
        if (batch_limit == 0)
            pyext::raise_message(PyExc_ValueError, "max_batch must be at least 1");
        if (batch_limit > static_cast<std::size_t>(PY_SSIZE_T_MAX))
            pyext::raise_message(PyExc_OverflowError, "max_batch is too large");
        init_loop_dispatcher_fields(self, batch_class, arguments[0], settings);
        dispatcher->max_batch = batch_limit;
        dispatcher->common.published.push_fn = settings.variable_size ? push_variable : push_fixed;
    });
}

PyMethodDef dispatcher_methods[] = {
    {"setup", pyext::as_cfunction(Setup::method), METH_FASTCALL | METH_KEYWORDS,
     "BatchDispatcher.setup(self, str host='127.0.0.1', int recvbuf=0) -> None"},
    {"close", close_method, METH_NOARGS, "BatchDispatcher.close(self) -> None"},
    pyext::refuse_reduce_method,
    pyext::refuse_setstate_method,
    {nullptr, nullptr, 0, nullptr},
};

// AsyncDispatcher's, and the batch limit.
PyObject* dispatcher_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        const BatchDispatcher* dispatcher = as_dispatcher(self);
        pyext::Repr repr(self);
        if (describe_loop_dispatcher(repr, &dispatcher->common))
            repr.number("max_batch", dispatcher->max_batch);
        return repr.finish();
    });
}

// The gate of a BatchDispatcher needs no ending: the shared dealloc serves.
PyTypeObject dispatcher_type = loop_dispatcher_type<batch_class>(
    "zelto.utils.ductwell.ductwell.BatchDispatcher", zelto::batch_dispatcher_basicsize,
    "BatchDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool overwrite=False, "
    "bool zerocopy=False, bool variable_size=False, size_t max_batch=1024)",
    dispatcher_repr, dispatcher_methods, dispatcher_init, dispatcher_new);

}  // namespace

void add_batch_dispatcher(PyObject* module)
{
    ready_loop_dispatchers();
    reader_name = require(PyUnicode_InternFromString("__reader")).release();
    reader_qualname = require(PyUnicode_InternFromString("BatchDispatcher.__reader")).release();
    pyext::native_coroutine_type();  // readied now, so that a failure shows at import
    pyext::add_type(module, &dispatcher_type);
    describe_queue_options(module, batch_class.name, init_parameters);
    pyext::publish_native_table(&dispatcher_type, &native_table);
}

}  // namespace ductwell
