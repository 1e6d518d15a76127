// SyncDispatcher: messages from a native producer to a Python callback that
// runs on a native consumer thread owned by the dispatcher.
//
// Producers push through push_fn without the GIL. With `nonblocking` (the
// default) the consumer polls the queue and sleeps in a receive on the
// wake-up socket (wake_endpoint.hpp); without it there is no socket and the
// consumer waits inside the queue. The consumer (sync_consumer.hpp) owns
// what it reads, so the dispatcher may go while a detached consumer is still
// leaving its loop.
#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/gil.hpp>
#include <pyext/module.hpp>
#include <pyext/native_table.hpp>
#include <pyext/override.hpp>
#include <pyext/pickle.hpp>
#include <pyext/repr.hpp>
#include <zelto/ductwell.hpp>

#include "dispatcher_setup.hpp"
#include "lifecycle.hpp"
#include "parts.hpp"
#include "queue_binding.hpp"
#include "sync_consumer.hpp"
#include "wake_endpoint.hpp"

#ifdef __linux__
#include <pthread.h>
#endif

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <utility>

namespace ductwell {

namespace {

using pyext::Ref;
using pyext::require;

struct SyncDispatcher {
    zelto::SyncDispatcherObject published;  // head (table, queue, wake), detach, variable_size, push_fn
    PyObject* callback;
    PyObject* sock;
    std::int32_t nonblocking;
    Life life;                           // shared with the consumer (lifecycle.hpp)
    std::thread thread;                  // joinable only for a consumer started without detach
    std::shared_ptr<Consumer> consumer;  // the one started, or null
};

// Native callers are built against the published size; the tail is reserved.
struct SyncDispatcherInstance {
    SyncDispatcher object;
    unsigned char reserved[zelto::sync_dispatcher_basicsize - sizeof(SyncDispatcher)];
};
static_assert(sizeof(SyncDispatcherInstance) == zelto::sync_dispatcher_basicsize);

SyncDispatcher* as_dispatcher(PyObject* self) { return reinterpret_cast<SyncDispatcher*>(self); }

zelto::DispatcherHead& head_of(SyncDispatcher* self) { return self->published.head; }
zelto::SPSCQueueObject* queue_of(SyncDispatcher* self) { return queue_in(head_of(self).queue); }

constexpr const char* class_name = "SyncDispatcher";
constexpr const char* dealloc_description = "zelto.utils.ductwell.ductwell.SyncDispatcher.__dealloc__";
constexpr int default_recvbuf = 16777216;

// ---------------------------------------------------------------------------
// Push entries: the queue's own, no wake-up (the waiting consumer needs none).
// The wake-up forms are shared with AsyncDispatcher (wake_endpoint.hpp).

int push(PyObject* self, const char* data, std::size_t len) noexcept
{
    zelto::SPSCQueueObject* queue = queue_of(as_dispatcher(self));
    return queue ? queue->native_table->push(queue, data, len) : zelto::NoQueue;
}

int push_var(PyObject* self, const char* data, std::size_t len) noexcept
{
    zelto::SPSCQueueObject* queue = queue_of(as_dispatcher(self));
    return queue ? queue->native_table->push_var(queue, data, len) : zelto::NoQueue;
}

zelto::DispatcherPush push_entry_for(bool nonblocking, bool variable_size)
{
    if (nonblocking)
        return variable_size ? push_var_and_wake : push_and_wake;
    return variable_size ? push_var : push;
}

ConsumerLoop loop_for(const SyncDispatcher* self)
{
    if (self->nonblocking)
        return self->published.variable_size ? ConsumerLoop::try_pop_var : ConsumerLoop::try_pop;
    return self->published.variable_size ? ConsumerLoop::pop_var : ConsumerLoop::pop;
}

// ---------------------------------------------------------------------------
// Starting a consumer

void require_queue(SyncDispatcher* self)
{
    if (!queue_of(self))
        pyext::raise_message(PyExc_RuntimeError, "SyncDispatcher has no queue: its __init__ has not run");
}

// A dispatcher has one consumer for its whole life: setup() (or a consume
// entry of the table) moves the life on from fresh before anything else
// happens, so that a set-up on another thread (while this one waits for the
// GIL) cannot start a second consumer on the same queue.
std::shared_ptr<Consumer> reserve_consumer(SyncDispatcher* self, ConsumerLoop loop, ConsumerThread thread)
{
    require_queue(self);
    self->life.begin_setup(class_name);
    try {
        auto consumer = std::make_shared<Consumer>(loop, thread, self->life.share());
        self->consumer = consumer;
        return consumer;
    } catch (const std::bad_alloc&) {
        self->life.abandon_setup();
        PyErr_NoMemory();
        pyext::throw_python_error();
    }
}

// A set-up that failed leaves nothing behind: the consumer lets go of what it
// took, the life is fresh again, and the caller closes what it opened.
void abandon_consumer(SyncDispatcher* self, Consumer& consumer)
{
    if (pyext::handling_foreign_exception())
        return;  // the interpreter is ending this thread: no GIL to undo anything with
    consumer.abandon();
    self->consumer = nullptr;
    self->life.abandon_setup();
}

void attach_consumer(SyncDispatcher* self, Consumer& consumer)
{
    consumer.attach(head_of(self).queue, self->callback, head_of(self).wake.fd.load());
}

// Named, so that tools listing a process's threads show what it is.
void name_consumer_thread() noexcept
{
#ifdef __linux__
    pthread_setname_np(pthread_self(), "SyncDispatcher");
#endif
}

std::thread start_thread(std::shared_ptr<Consumer> consumer)
{
    return std::thread([consumer = std::move(consumer)] {  // std::system_error if it cannot start
        name_consumer_thread();
        consumer->run();
    });
}

// Nothing may fail once the thread runs: the consumer then owns its
// references, and only what comes before can be undone. A close() on
// another thread while set-up ran Python code ended the life: the consumer
// then leaves at once.
void setup(PyObject* self_object, PyObject* host, int recvbuf)
{
    SyncDispatcher* self = as_dispatcher(self_object);
    std::shared_ptr<Consumer> consumer = reserve_consumer(self, loop_for(self), ConsumerThread::dispatcher);
    std::thread thread;
    try {
        auto start = [&] {
            attach_consumer(self, *consumer);
            thread = start_thread(consumer);
        };
        if (self->nonblocking)
            open_wake_endpoint_then(self->sock, head_of(self).wake, /*blocking=*/true, host, recvbuf, start);
        else
            start();
    } catch (...) {
        abandon_consumer(self, *consumer);
        throw;
    }
    self->life.finish_setup();
    if (self->published.detach)
        thread.detach();
    else
        self->thread = std::move(thread);
}

using Setup = SetupEntries<setup, default_recvbuf>;

// ---------------------------------------------------------------------------
// Stopping

// The part of close() that needs no Python call: the end of the life
// (the queue's close: a consumer waiting in the queue returns) and the last
// wake-up (one waiting in the receive returns). The consumer receives on its
// own duplicate of the socket, so the wake-up reaches it even once the
// dispatcher's socket is closed.
void stop_consumer(SyncDispatcher* self)
{
    self->life.end(head_of(self).queue);
    if (self->nonblocking) {
        pyext::WithoutGil unlocked;
        send_wakeup(&head_of(self).wake);
    }
}

// In a forked child the consumer's thread is gone, with whatever it held:
// its handle is forgotten (joining would wait for ever) and its references
// are dropped here.
void forget_inherited_consumer(SyncDispatcher* self)
{
    new (&self->thread) std::thread();  // the parent's handle: nothing to destroy in this process
    if (std::shared_ptr<Consumer> consumer = std::exchange(self->consumer, nullptr))
        consumer->abandon();
}

// A thread joinable here was started without detach. close() called by the
// callback, on the consumer thread itself, cannot wait for it. The wait is
// interrupted as Thread.join() is, by a signal handler that raises (Ctrl-C
// during a long callback): the thread then stays joinable, for a later
// close().
void wait_for_consumer(SyncDispatcher* self)
{
    if (self->life.inherited())
        forget_inherited_consumer(self);
    if (!self->thread.joinable())
        return;
    if (self->thread.get_id() == std::this_thread::get_id()) {
        self->thread.detach();
        return;
    }
    constexpr auto signal_check_interval = std::chrono::milliseconds(20);
    const std::shared_ptr<Consumer> consumer = self->consumer;
    while (consumer && consumer->active()) {
        {
            pyext::WithoutGil unlocked;
            consumer->wait_until_inactive(signal_check_interval);
        }
        if (PyErr_CheckSignals() < 0)
            pyext::throw_python_error();
    }
    if (!self->thread.joinable())  // a close() on another thread joined it meanwhile
        return;
    std::thread thread = std::move(self->thread);
    pyext::WithoutGil unlocked;
    thread.join();
}

void close(SyncDispatcher* self)
{
    stop_consumer(self);
    // The handle goes first and wake-ups in flight end before the socket
    // closes: a producer never writes into a descriptor handed out again.
    close_wake_socket(self->sock, head_of(self).wake);
    wait_for_consumer(self);
}

PyObject* close_method(PyObject* self, PyObject*)
{
    return pyext::guarded_object([&] {
        close(as_dispatcher(self));
        return Ref::none();
    });
}

int close_entry(PyObject* self, int skip_override)
{
    return pyext::guarded_status([&] {
        if (!skip_override) {
            if (Ref override = pyext::find_override(self, "close", close_method)) {
                Ref ignored = require(PyObject_CallNoArgs(override.get()));
                return;
            }
        }
        close(as_dispatcher(self));
    });
}

// ---------------------------------------------------------------------------
// The consumer loops of the table: each runs its loop for the dispatcher on
// the calling thread, as the dispatcher's own thread does, until close().

template <ConsumerLoop loop>
void consume_entry(PyObject* self)
{
    std::shared_ptr<Consumer> consumer;
    {
        pyext::WithGil gil;
        try {
            SyncDispatcher* dispatcher = as_dispatcher(self);
            consumer = reserve_consumer(dispatcher, loop, ConsumerThread::caller);
            try {
                attach_consumer(dispatcher, *consumer);
            } catch (...) {
                abandon_consumer(dispatcher, *consumer);
                throw;
            }
            dispatcher->life.finish_setup();
        } catch (...) {
            pyext::set_python_error_from_exception();  // rethrows the unwind that ends the thread
            pyext::report_unraisable(consumer_description(loop));
            return;
        }
    }
    consumer->run();
}

constexpr zelto::SyncDispatcherTable native_table{
    Setup::entry,
    push_and_wake,
    push_var_and_wake,
    push,
    push_var,
    consume_entry<ConsumerLoop::try_pop>,
    consume_entry<ConsumerLoop::try_pop_var>,
    consume_entry<ConsumerLoop::pop>,
    consume_entry<ConsumerLoop::pop_var>,
    close_entry,
};

// ---------------------------------------------------------------------------
// Construction

PyObject* dispatcher_new(PyTypeObject* type, PyObject*, PyObject*)
{
    return pyext::guarded_object([&] {
        Ref self = require(type->tp_alloc(type, 0));  // flags false, push_fn null
        SyncDispatcher* dispatcher = as_dispatcher(self.get());
        zelto::DispatcherHead& head = head_of(dispatcher);
        head.native_table = &native_table;
        head.queue = Py_NewRef(Py_None);
        init_wake_endpoint(head.wake);
        dispatcher->callback = Py_NewRef(Py_None);
        dispatcher->sock = Py_NewRef(Py_None);
        new (&dispatcher->thread) std::thread();
        new (&dispatcher->consumer) std::shared_ptr<Consumer>();
        dispatcher->life.init();
        return self;
    });
}

constexpr pyext::Signature<9> init_parameters{"__init__",
                                              {"callback", "capacity", "slot_size", "zerocopy", "overwrite",
                                               "block_on_full", "variable_size", "detach", "nonblocking"},
                                              1};

int dispatcher_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return pyext::guarded_status([&] {
        const pyext::Arguments<9> arguments = pyext::parse(init_parameters, args, kwargs);
        PyObject* callback = arguments[0];
        PyObject* detach = arguments[7];
        PyObject* nonblocking = arguments[8];
        const QueueSettings settings = read_queue_settings(init_parameters, arguments);
        const bool variable = settings.variable_size;
        const bool detached = !detach || pyext::to_bool(detach);
        const bool polling = !nonblocking || pyext::to_bool(nonblocking);

        SyncDispatcher* dispatcher = as_dispatcher(self);
        // The options are stored even if making the queue fails.
        refuse_second_init(queue_of(dispatcher) != nullptr, class_name);
        dispatcher->life.refuse_init_once_ended(class_name);
        check_callback(callback, CallbackKind::plain, class_name);
        pyext::assign_field(dispatcher->callback, callback);
        dispatcher->published.variable_size = variable;
        dispatcher->published.detach = detached;
        dispatcher->nonblocking = polling;
        Ref queue = new_queue_once(head_of(dispatcher).queue, class_name, settings, QueueCall::keywords);
        dispatcher->life.watch(self);
        pyext::replace_field(head_of(dispatcher).queue, std::move(queue));
        dispatcher->published.push_fn = push_entry_for(polling, variable);
    });
}

// ---------------------------------------------------------------------------
// Garbage collection and destruction

int dispatcher_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    SyncDispatcher* dispatcher = as_dispatcher(self);
    Py_VISIT(head_of(dispatcher).queue);
    Py_VISIT(dispatcher->callback);
    Py_VISIT(dispatcher->sock);
    if (dispatcher->consumer)
        return dispatcher->consumer->traverse(visit, arg);
    return 0;
}

// A dispatcher in a cycle is garbage: its consumer stops and lets go of the
// callback it reports. The queue, which cannot be part of a cycle, stays
// until the dispatcher is freed, so that a producer in the middle of a push
// never finds it freed. The socket object closes its descriptor when it
// goes, so the endpoint is out of the producers' reach first.
int dispatcher_clear(PyObject* self)
{
    SyncDispatcher* dispatcher = as_dispatcher(self);
    stop_consumer(dispatcher);
    if (dispatcher->consumer)
        dispatcher->consumer->forget_callback();
    detach_wake_endpoint(head_of(dispatcher).wake);
    pyext::clear_to_none(dispatcher->callback);
    pyext::clear_to_none(dispatcher->sock);
    return 0;
}

// Destruction closes the dispatcher through the table's `close`, so that a
// subclass's override runs. As the finaliser it runs once, before a
// subclass's instance dict goes and before the collector clears a cycle; the
// consumer is stopped whatever the override did, so that it never calls a
// callback whose object the collector is about to clear.
void dispatcher_finalize(PyObject* self)
{
    pyext::SavedError pending;
    if (close_entry(self, /*skip_override=*/0) < 0)
        pyext::report_unraisable(dealloc_description);
    pyext::guarded_void([&] { stop_consumer(as_dispatcher(self)); });
    if (PyErr_Occurred())
        pyext::report_unraisable(dealloc_description);
}

// Whatever close() did (an override may skip it, or fail), the consumer is
// told to stop, and a thread nobody can wait for any more is let go: it owns
// what it reads.
void let_go_of_consumer(SyncDispatcher* self)
{
    stop_consumer(self);
    if (self->life.inherited())
        forget_inherited_consumer(self);
    if (self->thread.joinable())
        self->thread.detach();
}

void dispatcher_dealloc(PyObject* self)
{
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected by close()
    PyObject_GC_UnTrack(self);
    SyncDispatcher* dispatcher = as_dispatcher(self);
    dispatcher->life.unwatch(self);
    {
        pyext::SavedError pending;
        let_go_of_consumer(dispatcher);
    }
    detach_wake_endpoint(head_of(dispatcher).wake);
    Py_CLEAR(head_of(dispatcher).queue);
    Py_CLEAR(dispatcher->callback);
    Py_CLEAR(dispatcher->sock);
    dispatcher->consumer.~shared_ptr();
    dispatcher->thread.~thread();
    dispatcher->life.destroy();
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef dispatcher_methods[] = {
    {"setup", pyext::as_cfunction(Setup::method), METH_FASTCALL | METH_KEYWORDS,
     "SyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"},
    {"close", close_method, METH_NOARGS, "SyncDispatcher.close(self) -> void"},
    pyext::refuse_reduce_method,
    pyext::refuse_setstate_method,
    {nullptr, nullptr, 0, nullptr},
};

// Whether no consumer pops from the queue any more: none was started, it
// has left its loop (its last pops happen before it says so), or it did not
// come along into this child of fork().
bool consumer_ended(const SyncDispatcher* self)
{
    return !self->consumer || !self->consumer->active() || self->life.inherited();
}

bool variable_family(const SyncDispatcher* self) { return self->published.variable_size != 0; }

// ---------------------------------------------------------------------------
// Repr: the state, then the options in the constructor's order (the queue
// keeps its own).

const char* state_word(const SyncDispatcher* self)
{
    if (self->life.closed())
        return "closed";
    if (!queue_in(self->published.head.queue))
        return "uninitialized";
    if (!self->consumer)
        return "new";
    // A consumer ends its dispatcher's life before it ends, so an open
    // dispatcher with an ended consumer is not expected; say so rather than
    // claim it runs.
    return self->consumer->active() ? "running" : "stopped";
}

PyObject* dispatcher_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        const SyncDispatcher* dispatcher = as_dispatcher(self);
        pyext::Repr repr(self);
        repr.word(state_word(dispatcher));
        Ref queue = Ref::borrow(dispatcher->published.head.queue);  // held while Python reads it
        if (queue_in(queue.get())) {
            repr.attributes(queue.get(), {"capacity", "slot_size", "zerocopy", "overwrite", "block_on_full"});
            repr.flag("variable_size", dispatcher->published.variable_size);
            repr.flag("detach", dispatcher->published.detach);
            repr.flag("nonblocking", dispatcher->nonblocking);
        }
        return repr.finish();
    });
}

PyTypeObject dispatcher_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.utils.ductwell.ductwell.SyncDispatcher",
    .tp_basicsize = zelto::sync_dispatcher_basicsize,
    .tp_dealloc = dispatcher_dealloc,
    .tp_repr = dispatcher_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "SyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, "
              "bool overwrite=False, bool block_on_full=False, bool variable_size=False, bool detach=True, "
              "bool nonblocking=True)",
    .tp_traverse = dispatcher_traverse,
    .tp_clear = dispatcher_clear,
    .tp_methods = dispatcher_methods,
    .tp_getset = dispatcher_properties<SyncDispatcher, consumer_ended>,
    .tp_init = dispatcher_init,
    .tp_new = dispatcher_new,
    .tp_finalize = dispatcher_finalize,
};

}  // namespace

void add_sync_dispatcher(PyObject* module)
{
    pyext::add_type(module, &dispatcher_type);
    describe_queue_options(module, class_name, init_parameters);
    pyext::publish_native_table(&dispatcher_type, &native_table);
    close_consumer_gate_at_exit();
}

}  // namespace ductwell
