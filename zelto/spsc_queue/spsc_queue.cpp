// zelto.spsc_queue.spsc_queue: SPSCQueue, a thin Python type over the
// lock-free ring. The ring lives on the heap behind a shared pointer, so the
// threads that use it can share its ownership; the type adds the native
// method table through which other extension modules push and pop without
// the GIL.
#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/module.hpp>
#include <pyext/native_table.hpp>
#include <pyext/pickle.hpp>
#include <pyext/repr.hpp>

#include <zelto/spsc_queue.hpp>
#include <zelto_spsc/queue.hpp>

#include <cstddef>
#include <memory>
#include <new>

namespace {

using pyext::Ref;
using Ring = zelto::spsc::Queue;

// Native callers see an instance as zelto::SPSCQueueObject and ring_of() casts it back, so the
// leading fields, native_table above all, must stay where that published layout has them. The
// fields behind them are private.
struct QueueObject {
    PyObject_HEAD
    const zelto::SPSCQueueTable* native_table;
    std::shared_ptr<Ring> ring;  // set by tp_new: every instance has one
    // A copy of what the constructor was given, never written after tp_new. The size and flag
    // properties and the repr read it, while closed and dropped ask the ring for its present
    // state.
    zelto::spsc::Options options;
};

// Native callers are built against a 232-byte instance; the tail is reserved.
struct QueueInstance {
    QueueObject object;
    // Takes up whatever QueueObject leaves: when the private fields grow by 8 bytes this shrinks
    // by 8, and the instance stays at 232.
    unsigned char reserved[zelto::spsc_queue_basicsize - sizeof(QueueObject)];
};
static_assert(sizeof(QueueInstance) == zelto::spsc_queue_basicsize);

// Borrows the ring without taking a share in it, so a native caller must keep the queue object
// alive for the whole call, blocking calls included.
Ring& ring_of(zelto::SPSCQueueObject* self) { return *reinterpret_cast<QueueObject*>(self)->ring; }

// The ring's results are the published ones.
using zelto::spsc::PopResult;
using zelto::spsc::PushResult;
// The forwarders below turn results into int with a plain cast, so a renumbered enumerator on
// either side has to stop the build here.
static_assert(int(PushResult::Stored) == zelto::Stored
              && int(PushResult::StoredDroppedOldest) == zelto::StoredDroppedOldest
              && int(PushResult::Full) == zelto::Full && int(PushResult::Closed) == zelto::Closed
              && int(PushResult::TooLarge) == zelto::TooLarge && int(PushResult::WrongFamily) == zelto::WrongFamily);
// Pops reuse the push numbers: a message comes back as zelto::Stored and an empty queue as
// zelto::Full. This is why the readers in ductwell compare a pop's result with zelto::Stored.
static_assert(int(PopResult::Message) == zelto::Stored && int(PopResult::Empty) == zelto::Full
              && int(PopResult::Closed) == zelto::Closed && int(PopResult::WrongFamily) == zelto::WrongFamily);

// The method table: plain forwarders to the ring, none of which touches Python.
int push(zelto::SPSCQueueObject* self, const char* data, std::size_t len) { return int(ring_of(self).push(data, len)); }
int try_push(zelto::SPSCQueueObject* self, const char* data, std::size_t len)
{
    return int(ring_of(self).try_push(data, len));
}
int push_var(zelto::SPSCQueueObject* self, const char* data, std::size_t len)
{
    return int(ring_of(self).push_var(data, len));
}
int try_push_var(zelto::SPSCQueueObject* self, const char* data, std::size_t len)
{
    return int(ring_of(self).try_push_var(data, len));
}
// Does nothing, but fills its place in the table so that pop and the entries after it keep their
// positions.
void reserved(zelto::SPSCQueueObject*) {}
// The ring sets data and len to bytes it still owns. A consumer copies them before its next call
// on the queue, as AsyncQueue does.
int pop(zelto::SPSCQueueObject* self, const char** data, std::size_t* len) { return int(ring_of(self).pop(data, len)); }
void release(zelto::SPSCQueueObject* self) { ring_of(self).release(); }
int try_pop(zelto::SPSCQueueObject* self, const char** data, std::size_t* len)
{
    return int(ring_of(self).try_pop(data, len));
}
int pop_var(zelto::SPSCQueueObject* self, const char** data, std::size_t* len)
{
    return int(ring_of(self).pop_var(data, len));
}
int try_pop_var(zelto::SPSCQueueObject* self, const char** data, std::size_t* len)
{
    return int(ring_of(self).try_pop_var(data, len));
}
void close(zelto::SPSCQueueObject* self) { ring_of(self).close(); }

// Filled by position, so the order must be that of SPSCQueueTable's fields. Several entries share
// a signature, and swapping push with try_push, for instance, would still compile.
constexpr zelto::SPSCQueueTable native_table{
    push, try_push, push_var, try_push_var, reserved, pop, release, try_pop, pop_var, try_pop_var, close,
};

QueueObject* as_queue(PyObject* self) { return reinterpret_cast<QueueObject*>(self); }

// Invalid sizes throw std::invalid_argument (ValueError) from the ring.
std::shared_ptr<Ring> create_ring(const zelto::spsc::Options& options)
{
    try {
        return Ring::create(options);
    } catch (const std::bad_alloc&) {
        // Names both sizes, since their product is what could not be allocated. raise() throws, so
        // no return is needed after the handler.
        pyext::raise(PyExc_MemoryError, "SPSCQueue: cannot allocate a ring of %zu slots of %zu bytes", options.capacity,
                     options.slot_size);
    }
}

// A null argument means the caller left it out and the flag keeps its value; an explicit False is
// converted and stored.
void read_flag(PyObject* argument, bool& flag)
{
    if (argument)
        flag = pyext::to_bool(argument);
}

// All construction happens here and the type has no tp_init, so a second __init__ call cannot swap
// the ring under native threads. A subclass whose constructor takes other arguments must override
// __new__ as well.
PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<6> signature{
            "SPSCQueue", {"slot_size", "capacity", "overwrite", "zerocopy", "block_on_full", "variable_size"}, 2};
        auto [slot_size, capacity, overwrite, zerocopy, block_on_full, variable_size] =
            pyext::parse(signature, args, kwargs);
        zelto::spsc::Options options{};  // an omitted flag keeps the queue's default
        options.slot_size = pyext::to_size_t(slot_size);
        options.capacity = pyext::to_size_t(capacity);
        read_flag(overwrite, options.overwrite);
        read_flag(zerocopy, options.zerocopy);
        read_flag(block_on_full, options.block_on_full);
        read_flag(variable_size, options.variable_size);

        // Made before the instance: if this throws, there is no object yet whose deallocation
        // would destroy a shared_ptr that was never constructed.
        std::shared_ptr<Ring> ring = create_ring(options);
        Ref self = pyext::require(type->tp_alloc(type, 0));
        QueueObject* queue = as_queue(self.get());
        queue->native_table = &native_table;
        // tp_alloc gives zeroed memory, not a constructed shared_ptr, hence placement new. Nothing
        // between the allocation and this line may throw, because dropping self would run
        // queue_dealloc on the unbuilt member.
        new (&queue->ring) std::shared_ptr<Ring>(std::move(ring));
        queue->options = options;
        return self;
    });
}

void queue_dealloc(PyObject* self) noexcept
{
    // Ends the lifetime begun by placement new in queue_new. Only this object's share is dropped
    // and the ring is not closed, so another holder of a share can go on using it.
    as_queue(self)->ring.~shared_ptr();
    // The instance may belong to a subclass with a different allocator, so the free function comes
    // from its actual type.
    Py_TYPE(self)->tp_free(self);
}

PyObject* queue_close(PyObject* self, PyObject*) noexcept
{
    as_queue(self)->ring->close();
    Py_RETURN_NONE;
}

template <auto member>
PyObject* get_size(PyObject* self, void*) noexcept
{
    return PyLong_FromSize_t(as_queue(self)->options.*member);
}

template <auto member>
PyObject* get_flag(PyObject* self, void*) noexcept
{
    return pyext::from_bool(as_queue(self)->options.*member).release();
}

PyObject* get_dropped(PyObject* self, void*) noexcept
{
    return PyLong_FromUnsignedLongLong(as_queue(self)->ring->dropped());
}

PyObject* get_closed(PyObject* self, void*) noexcept
{
    return pyext::from_bool(as_queue(self)->ring->closed()).release();
}

using zelto::spsc::Options;

// No entry has a setter, so every property is read-only. AsyncQueue looks up block_on_full by name
// on each full push, and its repr reads five of these names, so renaming one breaks it.
PyGetSetDef queue_properties[] = {
    {"slot_size", get_size<&Options::slot_size>, nullptr, "Largest fixed-size message, in bytes.", nullptr},
    {"capacity", get_size<&Options::capacity>, nullptr, "Number of fixed-size slots.", nullptr},
    {"overwrite", get_flag<&Options::overwrite>, nullptr, "A full queue drops its oldest message.", nullptr},
    {"zerocopy", get_flag<&Options::zerocopy>, nullptr, "Pops hand out the slot itself.", nullptr},
    {"block_on_full", get_flag<&Options::block_on_full>, nullptr, "Blocking pushes wait for room.", nullptr},
    {"variable_size", get_flag<&Options::variable_size>, nullptr, "The queue starts in the variable-size family.",
     nullptr},
    {"closed", get_closed, nullptr, "close() has run: pushes are refused, pops drain what is left.", nullptr},
    {"dropped", get_dropped, nullptr, "Messages that overwrite dropped so far to make room for newer ones.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Python code can only close the queue: messages go in and out through the native table.
PyMethodDef queue_methods[] = {
    {"close", queue_close, METH_NOARGS,
     "close(self)\n\nCloses the queue: waiting consumers and blocked producers return; later pushes are refused."},
    pyext::refuse_reduce_method,
    pyext::refuse_setstate_method,
    {nullptr, nullptr, 0, nullptr},
};

// Open or closed, then the options in the constructor's order.
PyObject* queue_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        const QueueObject* queue = as_queue(self);
        const Options& options = queue->options;
        pyext::Repr repr(self);
        repr.word(queue->ring->closed() ? "closed" : "open");
        repr.number("slot_size", options.slot_size);
        repr.number("capacity", options.capacity);
        repr.flag("overwrite", options.overwrite);
        repr.flag("zerocopy", options.zerocopy);
        repr.flag("block_on_full", options.block_on_full);
        repr.flag("variable_size", options.variable_size);
        return repr.finish();
    });
}

// The basic size is the padded QueueInstance, so a subclass's own fields start after the reserved
// tail. The fields hold no Python references, so the type needs no garbage collector support.
PyTypeObject queue_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.spsc_queue.spsc_queue.SPSCQueue",
    .tp_basicsize = sizeof(QueueInstance),
    .tp_dealloc = queue_dealloc,
    .tp_repr = queue_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "SPSCQueue(size_t slot_size, size_t capacity, bool overwrite=False, bool zerocopy=False, "
              "bool block_on_full=False, bool variable_size=False)",
    .tp_methods = queue_methods,
    .tp_getset = queue_properties,
    .tp_new = queue_new,
};

void initialise(PyObject* module)
{
    pyext::add_type(module, &queue_type);
    // This is the same table every instance points to, so native callers reach the same forwarders
    // by either route.
    pyext::publish_native_table(&queue_type, &native_table);
}

}  // namespace

PYEXT_MODULE(spsc_queue, "zelto.spsc_queue.spsc_queue", "A lock-free single-producer/single-consumer byte queue.",
             nullptr, initialise)
