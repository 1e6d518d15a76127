// AsyncDispatcher: messages from native producers to a coroutine callback on
// an asyncio event loop.
//
// Producers push through the wake-up entries (wake_endpoint.hpp) from any
// thread without the GIL. On the loop, one reader task drains the queue,
// awaiting callback(bytes) once per message, and sleeps in the loop's own
// socket receive while the queue is empty. Set-up, close() and the reader's
// end are those of every dispatcher that reads on a loop (loop_dispatcher.hpp,
// over the life of lifecycle.hpp).
#include <pyext/args.hpp>
#include <pyext/coroutine.hpp>
#include <pyext/coroutine_method.hpp>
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

#include <cstddef>
#include <cstdint>
#include <utility>

namespace ductwell {

namespace {

using pyext::Ref;
using pyext::require;

using AsyncDispatcher = LoopDispatcher;  // nothing of its own beyond the common fields

// Native callers are built against the published size; the rest is private.
static_assert(sizeof(AsyncDispatcher) <= zelto::async_dispatcher_basicsize);

constexpr int default_recvbuf = 16777216;
constexpr std::uint32_t messages_per_voluntary_yield = 128;

// ---------------------------------------------------------------------------
// The reader coroutines.

// callback(bytes copy of the message): the copy is made before anything
// else runs, and it is not held while the result is awaited.
Ref deliver(PyObject* callback, const char* data, std::size_t len)
{
    Ref message = require(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
    Ref keep_callback = Ref::borrow(callback);  // the call may replace the field
    return require(PyObject_CallOneArg(keep_callback.get(), message.get()));
}

// One message at a time, in queue order: the next is taken only once the
// callback's awaitable has completed. Whatever ends the reader ends the
// dispatcher's life; an error ends the reader, and its task holds it (its
// done callback reports it). A dispatcher without a queue (its constructor
// never ran) has nothing to read.
template <int (*zelto::SPSCQueueTable::*try_pop)(zelto::SPSCQueueObject*, const char**, std::size_t*)>
pyext::Coroutine read_messages(Ref self, Ref loop, Ref sock)
{
    AsyncDispatcher* dispatcher = as_loop_dispatcher(self.get());
    std::uint32_t delivered = 0;
    try {
        while (may_deliver(dispatcher)) {
            zelto::SPSCQueueObject* queue = queue_of(dispatcher);
            const char* data = nullptr;
            std::size_t len = 0;
            if ((queue->native_table->*try_pop)(queue, &data, &len) != zelto::Stored) {
                co_await pyext::await(wait_for_wakeup(loop.get(), sock.get()));
                continue;
            }
            co_await pyext::await(deliver(dispatcher->callback, data, len));
            delivered = (delivered + 1) % messages_per_voluntary_yield;
            if (delivered == 0)
                co_await pyext::await(yield_to_loop());
        }
    } catch (...) {
        if (!pyext::handling_foreign_exception())
            reader_ended(dispatcher);
        throw;
    }
    reader_ended(dispatcher);
    co_return Ref::none();
}

constexpr pyext::Signature<2> reader_parameters{"__reader", {"loop", "sock"}, 2};
constexpr pyext::Signature<2> reader_var_parameters{"__reader_var", {"loop", "sock"}, 2};

const pyext::CoroutineMethodDef reader_methods[] = {
    {"__reader", "AsyncDispatcher.__reader(self, loop, sock)",
     pyext::coroutine_factory<reader_parameters, read_messages<&zelto::SPSCQueueTable::try_pop>>},
    {"__reader_var", "AsyncDispatcher.__reader_var(self, loop, sock)",
     pyext::coroutine_factory<reader_var_parameters, read_messages<&zelto::SPSCQueueTable::try_pop_var>>},
};

// Looked up by name, so that a subclass may replace the reader.
Ref make_reader(PyObject* self, PyObject* loop, PyObject* sock)
{
    const char* reader =
        as_loop_dispatcher(self)->variable_size ? "_AsyncDispatcher__reader_var" : "_AsyncDispatcher__reader";
    return require(PyObject_CallMethod(self, reader, "OO", loop, sock));
}

constexpr LoopDispatcherClass async_class{"AsyncDispatcher",
                                          "zelto.utils.ductwell.ductwell.AsyncDispatcher.__dealloc__", make_reader};

using Setup = SetupEntries<setup_for<async_class>, default_recvbuf>;

// ---------------------------------------------------------------------------
// Construction, garbage collection, destruction

constexpr zelto::AsyncDispatcherTable native_table{Setup::entry, push_and_wake, push_var_and_wake};

PyObject* dispatcher_new(PyTypeObject* type, PyObject*, PyObject*)
{
    return pyext::guarded_object([&] {
        Ref self = require(type->tp_alloc(type, 0));
        init_loop_dispatcher(self.get(), &native_table);
        return self;
    });
}

constexpr pyext::Signature<6> init_parameters{
    "__init__", {"callback", "capacity", "slot_size", "overwrite", "zerocopy", "variable_size"}, 1};

int dispatcher_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return pyext::guarded_status([&] {
        const pyext::Arguments<6> arguments = pyext::parse(init_parameters, args, kwargs);
        const QueueSettings settings = read_queue_settings(init_parameters, arguments);
        init_loop_dispatcher_fields(self, async_class, arguments[0], settings);
        as_loop_dispatcher(self)->published.push_fn = settings.variable_size ? push_var_and_wake : push_and_wake;
    });
}

PyMethodDef dispatcher_methods[] = {
    {"setup", pyext::as_cfunction(Setup::method), METH_FASTCALL | METH_KEYWORDS,
     "AsyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"},
    {"close", close_method, METH_NOARGS, "AsyncDispatcher.close(self) -> None"},
    pyext::refuse_reduce_method,
    pyext::refuse_setstate_method,
    {nullptr, nullptr, 0, nullptr},
};

PyObject* dispatcher_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        pyext::Repr repr(self);
        describe_loop_dispatcher(repr, as_loop_dispatcher(self));
        return repr.finish();
    });
}

PyTypeObject dispatcher_type = loop_dispatcher_type<async_class>(
    "zelto.utils.ductwell.ductwell.AsyncDispatcher", zelto::async_dispatcher_basicsize,
    "AsyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool overwrite=False, "
    "bool zerocopy=False, bool variable_size=False)",
    dispatcher_repr, dispatcher_methods, dispatcher_init, dispatcher_new);

}  // namespace

void add_async_dispatcher(PyObject* module)
{
    ready_loop_dispatchers();
    pyext::add_type(module, &dispatcher_type);
    describe_queue_options(module, "AsyncDispatcher", init_parameters);
    pyext::add_coroutine_methods(&dispatcher_type, reader_methods);
    pyext::publish_native_table(&dispatcher_type, &native_table);
}

}  // namespace ductwell
