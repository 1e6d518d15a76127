// AsyncQueue: a message queue for coroutines of one event loop. Producers
// store converted messages in an SPSCQueue and notify an asyncio.Condition;
// consumers (pop() or the dispatch task) take messages while there are any
// and otherwise wait on that condition. With block_on_full a push into a
// full queue waits, in line, until a pop makes room. Everything runs on the
// loop's thread, so the queue's two sides are never used at the same moment.
#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/coroutine.hpp>
#include <pyext/coroutine_method.hpp>
#include <pyext/error.hpp>
#include <pyext/lookup.hpp>
#include <pyext/module.hpp>
#include <pyext/native_table.hpp>
#include <pyext/override.hpp>
#include <pyext/pickle.hpp>
#include <pyext/property.hpp>
#include <pyext/repr.hpp>
#include <zelto/ductwell.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

#include "conversion.hpp"
#include "lifecycle.hpp"
#include "parts.hpp"
#include "queue_binding.hpp"

namespace ductwell {

namespace {

using pyext::Coroutine;
using pyext::Held;
using pyext::Ref;
using pyext::require;

struct AsyncQueue {
    zelto::AsyncQueueObject head;
    PyObject* q;  // SPSCQueue or None
    PyObject* loop;
    PyObject* callback;
    PyObject* lock;         // asyncio.Lock
    PyObject* notify_cond;  // asyncio.Condition on `lock`
    PyObject* task;         // the dispatch task or None
    std::int32_t running;   // carried through pickling only
};

static_assert(sizeof(AsyncQueue) == zelto::async_queue_basicsize);

AsyncQueue* as_queue(PyObject* self) noexcept { return reinterpret_cast<AsyncQueue*>(self); }

extern PyTypeObject async_queue_type;

// Attribute names, interned once at import.
struct Names {
    PyObject* aenter;
    PyObject* aexit;
    PyObject* notify;
    PyObject* notify_all;
    PyObject* wait;
    PyObject* start_dispatcher;
    PyObject* dispatch;
    PyObject* create_task;
    PyObject* cancel;
    PyObject* create_future;
    PyObject* done;
    PyObject* set_result;
    PyObject* block_on_full;
};

Names names;

void intern_names()
{
    auto intern = [](const char* text) { return require(PyUnicode_InternFromString(text)).release(); };
    names = {
        .aenter = intern("__aenter__"),
        .aexit = intern("__aexit__"),
        .notify = intern("notify"),
        .notify_all = intern("notify_all"),
        .wait = intern("wait"),
        .start_dispatcher = intern("start_dispatcher"),
        .dispatch = intern("_AsyncQueue__dispatch"),
        .create_task = intern("create_task"),
        .cancel = intern("cancel"),
        .create_future = intern("create_future"),
        .done = intern("done"),
        .set_result = intern("set_result"),
        .block_on_full = intern("block_on_full"),
    };
}

// ---------------------------------------------------------------------------
// The fields an operation needs. An object whose constructor never ran (made
// by __new__, unpickled without a queue, or a subclass skipping the base
// __init__) has None in them, and says so instead of going on.

[[noreturn]] void raise_missing(const char* what)
{
    pyext::raise(PyExc_RuntimeError, "AsyncQueue has no %s: its constructor did not run", what);
}

zelto::SPSCQueueObject* queue_of(PyObject* self)
{
    zelto::SPSCQueueObject* queue = queue_in(as_queue(self)->q);
    if (!queue)
        raise_missing("queue");
    return queue;
}

Ref condition_of(PyObject* self)
{
    PyObject* condition = as_queue(self)->notify_cond;
    if (condition == Py_None)
        raise_missing("condition");
    return Ref::borrow(condition);
}

PyObject* loop_of(PyObject* self)
{
    PyObject* loop = as_queue(self)->loop;
    if (loop == Py_None)
        raise_missing("event loop");
    return loop;
}

void wake_room_waiter(PyObject* self);  // a pop made room

// The next message as a new bytes object, or null when the queue is empty.
// The popped bytes stay valid only until the next queue call: copy at once.
Ref try_pop_message(PyObject* self)
{
    zelto::SPSCQueueObject* queue = queue_of(self);
    const char* data = nullptr;
    std::size_t len = 0;
    if (queue->native_table->try_pop(queue, &data, &len) != zelto::Stored)
        return {};
    Ref message = require(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
    wake_room_waiter(self);
    return message;
}

// ---------------------------------------------------------------------------
// `async with condition:` around one step on the condition, run as the with
// statement runs it: __aenter__ and __aexit__ come from the type, and
// __aexit__ sees the step's exception and may suppress it.

enum class ConditionStep { notify, notify_all, wait };

// A special method of `object`'s type.
Ref special_method(PyObject* object, PyObject* name)
{
    Ref found = pyext::lookup_in_type(Py_TYPE(object), name);
    if (!found)
        pyext::raise(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(object)->tp_name);
    return found;
}

// Calls a special method on `object`. A function takes `object` as its first
// argument, as in the interpreter's own calls, so no bound method is made
// for every message.
template <std::size_t N>
Ref call_special(PyObject* method, PyObject* object, const std::array<PyObject*, N>& arguments)
{
    std::array<PyObject*, N + 1> call{object};
    std::copy(arguments.begin(), arguments.end(), call.begin() + 1);
    if (PyType_HasFeature(Py_TYPE(method), Py_TPFLAGS_METHOD_DESCRIPTOR))
        return require(PyObject_Vectorcall(method, call.data(), N + 1, nullptr));
    descrgetfunc bind = Py_TYPE(method)->tp_descr_get;
    Ref bound =
        bind ? require(bind(method, object, reinterpret_cast<PyObject*>(Py_TYPE(object)))) : Ref::borrow(method);
    return require(PyObject_Vectorcall(bound.get(), call.data() + 1, N, nullptr));
}

// Finds __aenter__ and __aexit__ (kept in `exit`), in that order, and calls
// __aenter__.
Ref enter_async_with(PyObject* condition, Held& exit)
{
    Ref enter = special_method(condition, names.aenter);
    exit = special_method(condition, names.aexit);
    return call_special<0>(enter.get(), condition, {});
}

// __aexit__(None, None, None) after the step, or (type, exception,
// traceback) after the step raised.
Ref call_exit(PyObject* condition, PyObject* exit, PyObject* exception)
{
    if (!exception)
        return call_special<3>(exit, condition, {Py_None, Py_None, Py_None});
    Ref traceback = Ref::steal(PyException_GetTraceback(exception));
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    return call_special<3>(exit, condition, {type, exception, traceback ? traceback.get() : Py_None});
}

// Runs `step` and returns what it leaves to await (null for none).
Ref start_step(PyObject* condition, ConditionStep step)
{
    switch (step) {
    case ConditionStep::notify:
        require(PyObject_CallMethodNoArgs(condition, names.notify));
        return {};
    case ConditionStep::notify_all:
        require(PyObject_CallMethodNoArgs(condition, names.notify_all));
        return {};
    case ConditionStep::wait:
        return require(PyObject_CallMethodNoArgs(condition, names.wait));
    }
    return {};
}

Coroutine under_condition(Ref condition, ConditionStep step)
{
    Held exit = co_await pyext::hold();
    co_await pyext::await(enter_async_with(condition.get(), exit));

    Held failure = co_await pyext::hold();
    try {
        if (Ref pending = start_step(condition.get(), step))
            co_await pyext::await(std::move(pending));
    } catch (const pyext::PythonError&) {
        failure = pyext::take_exception();
    }
    Ref suppress = co_await pyext::await(call_exit(condition.get(), exit.get(), failure.get()));
    if (failure && !pyext::to_bool(suppress.get()))
        pyext::raise_again(std::move(failure));
    co_return Ref::none();
}

Ref as_awaitable(Coroutine coroutine) { return Ref::steal(coroutine.release()); }

// The awaitable of `async with self._notify_cond: <step>`.
Ref condition_step(PyObject* self, ConditionStep step)
{
    return as_awaitable(under_condition(condition_of(self), step));
}

// ---------------------------------------------------------------------------
// Coroutine methods.

// ---------------------------------------------------------------------------
// Waiting for room. A queue built with block_on_full makes a push that finds
// it full wait, on the loop, until a consumer has taken a message. Waiting
// pushes stand in line, in the order they began, and a push that finds a
// line joins its end: messages are stored in the order of their pushes.
// Only the first in line tries the queue; a pop wakes it, and leaving the
// line (stored, failed or cancelled) wakes the next.

class RoomTicket;

// The lines of all queues that have one, by queue object; used with the GIL
// only, and never across a Python call.
std::unordered_map<PyObject*, std::deque<RoomTicket*>> room_lines;

class RoomTicket {
public:
    // Joins the end of `self`'s line; `wakeup` is a held local of the
    // waiting coroutine, for the future it waits on.
    RoomTicket(PyObject* self, Held& wakeup) : self_(self), wakeup_(wakeup) { room_lines[self].push_back(this); }

    ~RoomTicket()
    {
        auto line = room_lines.find(self_);
        std::deque<RoomTicket*>& tickets = line->second;
        tickets.erase(std::find(tickets.begin(), tickets.end(), this));
        if (tickets.empty()) {
            room_lines.erase(line);
            return;
        }
        pyext::SavedError pending;  // a cancellation may be on its way out
        try {
            wake_first(self_);
        } catch (const pyext::PythonError&) {
            pyext::report_unraisable("zelto.utils.ductwell.ductwell.AsyncQueue.push");
        }
    }

    RoomTicket(const RoomTicket&) = delete;
    RoomTicket& operator=(const RoomTicket&) = delete;

    bool first() const { return room_lines.at(self_).front() == this; }

    // A new future of the loop to wait on, resolved by wake_first().
    Ref next_wakeup(PyObject* loop)
    {
        wakeup_ = require(PyObject_CallMethodNoArgs(loop, names.create_future));
        return wakeup_.copy();
    }

    static bool has_line(PyObject* self) { return !room_lines.empty() && room_lines.count(self) != 0; }

    // After a pop or when the first leaves: the first in line tries again.
    static void wake_first(PyObject* self)
    {
        if (!has_line(self))
            return;
        Ref wakeup = room_lines[self].front()->wakeup_.copy();
        if (!wakeup || wakeup.is_none())
            return;  // it has not waited yet: it will try before it does
        if (!pyext::to_bool(require(PyObject_CallMethodNoArgs(wakeup.get(), names.done)).get()))
            require(PyObject_CallMethodOneArg(wakeup.get(), names.set_result, Py_None));
    }

private:
    PyObject* const self_;  // held by the coroutine
    Held& wakeup_;
};

bool blocks_on_full(PyObject* self)
{
    Ref flag = require(PyObject_GetAttr(as_queue(self)->q, names.block_on_full));
    return pyext::to_bool(flag.get());
}

int try_push(PyObject* self, const char* data, std::size_t len)
{
    zelto::SPSCQueueObject* queue = queue_of(self);
    return queue->native_table->try_push(queue, data, len);
}

// Waits in line until the queue takes (data, len) or refuses it for good,
// then wakes one waiting consumer. Cancelled while it waits, it stores
// nothing.
Coroutine store_when_room(Ref self, const char* data, std::size_t len)
{
    Held wakeup = co_await pyext::hold();
    Held loop = co_await pyext::hold();  // held across the waits: the collector must see it
    loop = Ref::borrow(loop_of(self.get()));
    int result = zelto::Full;
    {
        RoomTicket ticket(self.get(), wakeup);
        for (;;) {
            if (ticket.first() && (result = try_push(self.get(), data, len)) != zelto::Full)
                break;
            co_await pyext::await(ticket.next_wakeup(loop.get()));
        }
    }
    if (result > 0)
        co_await pyext::await(condition_step(self.get(), ConditionStep::notify));
    co_return Ref::none();
}

// What a push does once the message is converted: the awaitable that waits
// for room first, with block_on_full and no room (or others in line), or
// nothing to await. `stored` says whether the queue took the message, which
// then wakes one waiting consumer.
Ref try_store(PyObject* self, const char* data, std::size_t len, bool& stored)
{
    stored = false;
    if (!RoomTicket::has_line(self)) {
        const int result = try_push(self, data, len);
        stored = result > 0;
        if (stored || result != zelto::Full || !blocks_on_full(self))
            return {};
    }
    return as_awaitable(store_when_room(Ref::borrow(self), data, len));
}

// A pop made room. The message is out of the queue already: a failure here
// must not lose it, so it is reported instead of raised.
void wake_room_waiter(PyObject* self)
{
    try {
        RoomTicket::wake_first(self);
    } catch (const pyext::PythonError&) {
        pyext::report_unraisable("zelto.utils.ductwell.ductwell.AsyncQueue.pop");
    }
}

// A buffer obtained from a message, released when the push is over.
class HeldBuffer {
public:
    HeldBuffer() noexcept = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() { PyBuffer_Release(&view_); }  // nothing to do while empty

    Py_buffer* view() noexcept { return &view_; }

private:
    Py_buffer view_{};
};

enum class Conversion { buffer, object, text };

// push_buf, push_obj and push_str: they differ only in the conversion. The
// buffer's exporter is `msg` (or something it owns), which the frame reports
// as a parameter; so is the str whose UTF-8 form is pushed; push_obj holds the
// bytes object it converted to until the end.
//
// A stored message wakes one waiting consumer, `async with condition:
// condition.notify()`, written out here rather than awaited as a coroutine of
// its own: every push runs it, and a second coroutine per message was a good
// part of what a push cost beyond the condition's own Python code.
template <Conversion conversion>
Coroutine push(Ref self, Ref msg)
{
    HeldBuffer buffer;
    Held converted = co_await pyext::hold();
    const char* data = nullptr;
    std::size_t len = 0;
    if constexpr (conversion == Conversion::buffer) {
        pyext::require_status(buf_to_cbuf(msg.get(), buffer.view(), &data, &len));
    } else if constexpr (conversion == Conversion::object) {
        PyObject* bytes = nullptr;
        const int status = obj_to_cbuf(msg.get(), &bytes, &data, &len);
        converted = Ref::steal(bytes);
        pyext::require_status(status);
    } else {
        pyext::check_value_type(msg.get(), &PyUnicode_Type, /*none_allowed=*/false);
        pyext::require_status(str_to_cbuf(msg.get(), &data, &len));
    }
    queue_of(self.get());  // both checked before anything is stored
    Held condition = co_await pyext::hold();
    condition = condition_of(self.get());
    bool stored = false;
    if (Ref waits_for_room = try_store(self.get(), data, len, stored))
        co_await pyext::await(std::move(waits_for_room));
    if (!stored)
        co_return Ref::none();

    Held exit = co_await pyext::hold();
    co_await pyext::await(enter_async_with(condition.get(), exit));
    Held failure = co_await pyext::hold();
    try {
        start_step(condition.get(), ConditionStep::notify);
    } catch (const pyext::PythonError&) {
        failure = pyext::take_exception();
    }
    Ref suppress = co_await pyext::await(call_exit(condition.get(), exit.get(), failure.get()));
    if (failure && !pyext::to_bool(suppress.get()))
        pyext::raise_again(std::move(failure));
    co_return Ref::none();
}

// A wake-up that finds the queue still empty (shutdown's notify_all, or a
// message another consumer took) waits again.
Coroutine pop(Ref self)
{
    for (;;) {
        if (Ref message = try_pop_message(self.get()))
            co_return message;
        co_await pyext::await(condition_step(self.get(), ConditionStep::wait));
    }
}

// The awaitable of callback(message).
Ref deliver(PyObject* self, PyObject* message)
{
    return require(PyObject_CallOneArg(as_queue(self)->callback, message));
}

// Messages go out one at a time, back to back, until the queue is empty;
// only then does the task wait. It ends by cancellation or with the first
// exception of a callback or of the condition.
Coroutine dispatch(Ref self)
{
    for (;;) {
        if (Ref message = try_pop_message(self.get())) {
            Ref delivery = deliver(self.get(), message.get());
            message.reset();
            co_await pyext::await(std::move(delivery));
            continue;
        }
        co_await pyext::await(condition_step(self.get(), ConditionStep::wait));
    }
}

bool is_cancellation(PyObject* exception)
{
    Ref asyncio = pyext::module_global(module(), "asyncio");
    Ref cancelled = require(PyObject_GetAttrString(asyncio.get(), "CancelledError"));
    return PyErr_GivenExceptionMatches(exception, cancelled.get());
}

// Wakes every waiter, then cancels the dispatch task and waits for its end.
// A task that ended with its own exception passes it on.
Coroutine shutdown(Ref self, Ref /*excinfo*/)
{
    co_await pyext::await(condition_step(self.get(), ConditionStep::notify_all));
    Ref task = Ref::borrow(as_queue(self.get())->task);
    if (task.is_none())
        co_return Ref::none();
    require(PyObject_CallMethodNoArgs(task.get(), names.cancel));
    Ref ending;
    try {
        co_await pyext::await(std::move(task));
    } catch (const pyext::PythonError&) {
        ending = pyext::take_exception();
    }
    if (ending && !is_cancellation(ending.get()))
        pyext::raise_again(std::move(ending));
    co_return Ref::none();
}

constexpr pyext::Signature<1> push_buf_parameters{"push_buf", {"msg"}, 1};
constexpr pyext::Signature<1> push_obj_parameters{"push_obj", {"msg"}, 1};
constexpr pyext::Signature<1> push_str_parameters{"push_str", {"msg"}, 1};
constexpr pyext::Signature<0> pop_parameters{"pop", {}, 0};
constexpr pyext::Signature<0> dispatch_parameters{"__dispatch", {}, 0};
constexpr pyext::PositionalArguments shutdown_parameters{"shutdown"};

const pyext::CoroutineMethodDef coroutine_methods[] = {
    {"push_buf", "AsyncQueue.push_buf(self, msg)",
     pyext::coroutine_factory<push_buf_parameters, push<Conversion::buffer>>},
    {"push_obj", "AsyncQueue.push_obj(self, msg)",
     pyext::coroutine_factory<push_obj_parameters, push<Conversion::object>>},
    {"push_str", "AsyncQueue.push_str(self, msg)",
     pyext::coroutine_factory<push_str_parameters, push<Conversion::text>>},
    {"pop", "AsyncQueue.pop(self)", pyext::coroutine_factory<pop_parameters, pop>},
    {"__dispatch", "AsyncQueue.__dispatch(self)", pyext::coroutine_factory<dispatch_parameters, dispatch>},
    {"shutdown", "AsyncQueue.shutdown(self, *excinfo)", pyext::coroutine_factory<shutdown_parameters, shutdown>},
};

// ---------------------------------------------------------------------------
// start_dispatcher: a Python method and the native table's entry.

void run_start_dispatcher(PyObject* self, PyObject* callback)
{
    pyext::assign_field(as_queue(self)->callback, callback);
    Ref loop = Ref::borrow(loop_of(self));  // before the coroutine exists, so none is left unawaited
    Ref coroutine = require(PyObject_CallMethodNoArgs(self, names.dispatch));
    Ref task = require(PyObject_CallMethodOneArg(loop.get(), names.create_task, coroutine.get()));
    pyext::replace_field(as_queue(self)->task, std::move(task));
}

PyObject* start_dispatcher_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<1> signature{"start_dispatcher", {"callback"}, 1};
        auto [callback] = pyext::parse(signature, args, nargs, kwnames);
        run_start_dispatcher(self, callback);
        return Ref::none();
    });
}

// A Python subclass may override start_dispatcher; native callers then get
// the override, as Python callers do.
bool call_override(PyObject* self, PyObject* callback)
{
    Ref method = pyext::find_override(self, names.start_dispatcher, pyext::as_cfunction(start_dispatcher_method));
    if (!method)
        return false;
    require(PyObject_CallOneArg(method.get(), callback));
    return true;
}

int start_dispatcher_entry(PyObject* self, PyObject* callback, int skip_override)
{
    return pyext::guarded_status([&] {
        if (!skip_override && call_override(self, callback))
            return;
        run_start_dispatcher(self, callback);
    });
}

constexpr zelto::AsyncQueueTable native_table{start_dispatcher_entry};

// ---------------------------------------------------------------------------
// Construction.

PyObject* async_queue_new(PyTypeObject* type, PyObject*, PyObject*)
{
    PyObject* self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    AsyncQueue* queue = as_queue(self);
    queue->head.native_table = &native_table;
    for (PyObject** field :
         {&queue->q, &queue->loop, &queue->callback, &queue->lock, &queue->notify_cond, &queue->task})
        *field = Py_NewRef(Py_None);
    queue->running = 0;
    return self;
}

Ref asyncio_call(const char* name, PyObject* argument = nullptr)
{
    Ref function = asyncio_attribute(name);
    return require(argument ? PyObject_CallOneArg(function.get(), argument) : PyObject_CallNoArgs(function.get()));
}

// asyncio.get_running_loop(), whose "no running event loop" becomes the
// context of the clearer error raised in its place.
Ref required_running_loop()
{
    try {
        return asyncio_call("get_running_loop");
    } catch (const pyext::PythonError&) {
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError))
            throw;
    }
    Ref cause = pyext::take_exception();
    PyErr_SetString(PyExc_RuntimeError, "AsyncQueue must be created inside a running event loop.");
    Ref error = pyext::take_exception();
    PyException_SetContext(error.get(), cause.release());
    pyext::raise_again(std::move(error));
}

constexpr pyext::Signature<6> init_parameters{
    "__init__", {"loop", "slot_size", "capacity", "overwrite", "zerocopy", "block_on_full"}, 0};

// Messages here are smaller by default than the dispatchers'.
constexpr QueueOptions async_queue_options = with_default(queue_options, "slot_size", 1024);

int async_queue_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return pyext::guarded_status([&] {
        const pyext::Arguments<6> arguments = pyext::parse(init_parameters, args, kwargs);
        PyObject* loop = arguments[0];
        const QueueSettings settings = read_queue_settings(init_parameters, arguments, async_queue_options);

        // A new queue would strand the messages of the old one, and the
        // coroutines waiting on the old condition.
        AsyncQueue* queue = as_queue(self);
        pyext::replace_field(queue->q, new_queue_once(queue->q, "AsyncQueue", settings, QueueCall::positional));
        pyext::replace_field(queue->lock, asyncio_call("Lock"));
        pyext::replace_field(queue->notify_cond, asyncio_call("Condition", queue->lock));
        const bool given = loop && loop != Py_None;
        pyext::replace_field(queue->loop, given ? Ref::borrow(loop) : required_running_loop());
    });
}

// ---------------------------------------------------------------------------
// Garbage collection and destruction. Destruction only drops references: the
// dispatch task keeps running and the queue stays open for whoever holds it.

int async_queue_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    AsyncQueue* queue = as_queue(self);
    Py_VISIT(queue->q);
    Py_VISIT(queue->loop);
    Py_VISIT(queue->callback);
    Py_VISIT(queue->lock);
    Py_VISIT(queue->notify_cond);
    Py_VISIT(queue->task);
    return 0;
}

int async_queue_clear(PyObject* self)
{
    AsyncQueue* queue = as_queue(self);
    for (PyObject** field :
         {&queue->q, &queue->loop, &queue->callback, &queue->lock, &queue->notify_cond, &queue->task})
        pyext::clear_to_none(*field);
    return 0;
}

void async_queue_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    AsyncQueue* queue = as_queue(self);
    for (PyObject** field :
         {&queue->q, &queue->loop, &queue->callback, &queue->lock, &queue->notify_cond, &queue->task})
        Py_CLEAR(*field);
    Py_TYPE(self)->tp_free(self);
}

// ---------------------------------------------------------------------------
// Pickling by value. The accessors exist for the state tuple only: the class
// shows no attributes to Python.

template <PyObject* AsyncQueue::*field>
PyObject* get_object(PyObject* self, void*) noexcept
{
    return Py_NewRef(as_queue(self)->*field);
}

template <class Assign>
int set_field(PyObject* value, Assign&& assign)
{
    return pyext::set_property(value, {PyExc_AttributeError, "the fields of AsyncQueue cannot be deleted"}, assign);
}

template <PyObject* AsyncQueue::*field>
int set_object(PyObject* self, PyObject* value, void*)
{
    return set_field(value, [&](PyObject* v) { pyext::assign_field(as_queue(self)->*field, v); });
}

int set_queue(PyObject* self, PyObject* value, void* closure)
{
    if (value && value != Py_None && !is_queue(value)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", queue_type()->tp_name, Py_TYPE(value)->tp_name);
        return -1;
    }
    return set_object<&AsyncQueue::q>(self, value, closure);
}

PyObject* get_running(PyObject* self, void*) noexcept { return PyBool_FromLong(as_queue(self)->running); }

int set_running(PyObject* self, PyObject* value, void*)
{
    return set_field(value, [&](PyObject* v) { as_queue(self)->running = pyext::to_bool(v); });
}

// Sorted by field name: _callback, _lock, _loop, _notify_cond, _q, _running, _task.
constexpr pyext::PickledField pickled_fields[] = {
    {get_object<&AsyncQueue::callback>, set_object<&AsyncQueue::callback>, true},
    {get_object<&AsyncQueue::lock>, set_object<&AsyncQueue::lock>, true},
    {get_object<&AsyncQueue::loop>, set_object<&AsyncQueue::loop>, true},
    {get_object<&AsyncQueue::notify_cond>, set_object<&AsyncQueue::notify_cond>, true},
    {get_object<&AsyncQueue::q>, set_queue, true},
    {get_running, set_running, false},
    {get_object<&AsyncQueue::task>, set_object<&AsyncQueue::task>, true},
};

constexpr pyext::PickleLayout pickle_layout{
    &async_queue_type,
    module_name,
    "_unpickle_AsyncQueue",
    {0xb5fb52f, 0x4bd5b12, 0x5d4ebbc},
    "_callback, _lock, _loop, _notify_cond, _q, _running, _task",
    pickled_fields,
    std::size(pickled_fields),
    /*dict_even_if_empty=*/true,
};

// copy.copy() and copy.deepcopy() would go through the pickled state and
// make a second object on the same SPSCQueue: two producer sides, and a pop
// through one that never wakes the pushes waiting for room in the other.
// Pickling by value stays (it is how the state is carried elsewhere).
PyObject* refuse_copy(PyObject*, PyObject*) noexcept
{
    PyErr_SetString(PyExc_TypeError,
                    "AsyncQueue cannot be copied: a copy would share its queue but not the pushes waiting for room");
    return nullptr;
}

PyMethodDef async_queue_methods[] = {
    {"start_dispatcher", pyext::as_cfunction(start_dispatcher_method), METH_FASTCALL | METH_KEYWORDS,
     "AsyncQueue.start_dispatcher(self, callback)"},
    pyext::reduce_method<pickle_layout>(),
    pyext::setstate_method<pickle_layout>(),
    {"__copy__", refuse_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", refuse_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef restore_functions[] = {pyext::restore_function<pickle_layout>(), {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Repr: whether a dispatch task delivers, then the queue's options in the
// constructor's order.

const char* state_word(const AsyncQueue* self)
{
    if (!queue_in(self->q))
        return "uninitialized";
    if (self->task == Py_None)
        return "open";
    // Shut down, or ended by its callback's error.
    Ref task = Ref::borrow(self->task);
    const bool done = pyext::to_bool(require(PyObject_CallMethod(task.get(), "done", nullptr)).get());
    return done ? "stopped" : "running";
}

PyObject* async_queue_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        pyext::Repr repr(self);
        repr.word(state_word(as_queue(self)));
        Ref queue = Ref::borrow(as_queue(self)->q);  // held while Python reads it
        if (queue_in(queue.get()))
            repr.attributes(queue.get(), {"slot_size", "capacity", "overwrite", "zerocopy", "block_on_full"});
        return repr.finish();
    });
}

PyTypeObject async_queue_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.utils.ductwell.ductwell.AsyncQueue",
    .tp_basicsize = sizeof(AsyncQueue),
    .tp_dealloc = async_queue_dealloc,
    .tp_repr = async_queue_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "AsyncQueue(loop=None, size_t slot_size=1024, size_t capacity=16384, bool overwrite=False, "
              "bool zerocopy=False, bool block_on_full=False)",
    .tp_traverse = async_queue_traverse,
    .tp_clear = async_queue_clear,
    .tp_methods = async_queue_methods,
    .tp_init = async_queue_init,
    .tp_new = async_queue_new,
};

}  // namespace

void add_async_queue(PyObject* module)
{
    intern_names();
    pyext::add_type(module, &async_queue_type);
    describe_queue_options(module, "AsyncQueue", init_parameters, async_queue_options);
    pyext::add_coroutine_methods(&async_queue_type, coroutine_methods);
    pyext::publish_native_table(&async_queue_type, &native_table);
    pyext::require_status(PyModule_AddFunctions(module, restore_functions));
}

}  // namespace ductwell
