// ZelPipe: one SPSCQueue between a native producer and a native consumer,
// used only through its native entries. Python code just makes it.
#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/module.hpp>
#include <pyext/native_table.hpp>
#include <pyext/pickle.hpp>
#include <pyext/repr.hpp>
#include <zelto/ductwell.hpp>

#include "lifecycle.hpp"
#include "parts.hpp"
#include "queue_binding.hpp"

namespace ductwell {

namespace {

using Pipe = zelto::ZelPipeObject;

Pipe* as_pipe(PyObject* self) { return reinterpret_cast<Pipe*>(self); }

// The entries forward to the queue; a pipe whose __init__ never ran has
// none, and says so instead of crashing.
int push(Pipe* self, const char* data, std::size_t len)
{
    zelto::SPSCQueueObject* queue = queue_in(self->queue);
    return queue ? queue->native_table->push(queue, data, len) : zelto::NoQueue;
}

int push_var(Pipe* self, const char* data, std::size_t len)
{
    zelto::SPSCQueueObject* queue = queue_in(self->queue);
    return queue ? queue->native_table->push_var(queue, data, len) : zelto::NoQueue;
}

int pop(Pipe* self, const char** data, std::size_t* len)
{
    zelto::SPSCQueueObject* queue = queue_in(self->queue);
    return queue ? queue->native_table->pop(queue, data, len) : zelto::NoQueue;
}

int pop_var(Pipe* self, const char** data, std::size_t* len)
{
    zelto::SPSCQueueObject* queue = queue_in(self->queue);
    return queue ? queue->native_table->pop_var(queue, data, len) : zelto::NoQueue;
}

void release(Pipe* self)
{
    // With no status to return, a release on a pipe without a queue simply does nothing.
    if (zelto::SPSCQueueObject* queue = queue_in(self->queue))
        queue->native_table->release(queue);
}

// A variable-size pop needs no release.
void release_var(Pipe*) {}

// Filled by position, in the member order of ZelPipeTable. push and push_var share one signature,
// as do pop and pop_var, so a swapped pair would still compile and call the wrong family.
constexpr zelto::ZelPipeTable native_table{push, push_var, pop, pop_var, release, release_var};

PyObject* pipe_new(PyTypeObject* type, PyObject*, PyObject*)
{
    PyObject* self = type->tp_alloc(type, 0);  // entries null until __init__
    if (!self)
        return nullptr;
    // Set at allocation, so the table is there even when a subclass skips __init__; its push and
    // pop entries then answer NoQueue.
    as_pipe(self)->native_table = &native_table;
    as_pipe(self)->queue = Py_NewRef(Py_None);
    return self;
}

constexpr pyext::Signature<6> init_parameters{
    "__init__", {"capacity", "slot_size", "zerocopy", "overwrite", "block_on_full", "variable_size"}, 0};

int pipe_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return pyext::guarded_status([&] {
        const QueueSettings settings =
            read_queue_settings(init_parameters, pyext::parse(init_parameters, args, kwargs));
        const bool variable = settings.variable_size;

        Pipe* pipe = as_pipe(self);
        pyext::replace_field(pipe->queue, new_queue_once(pipe->queue, "ZelPipe", settings, QueueCall::keywords));
        pipe->push_fn = variable ? push_var : push;
        pipe->pop_fn = variable ? pop_var : pop;
        pipe->release_fn = variable ? release_var : release;
    });
}

int pipe_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    Py_VISIT(as_pipe(self)->queue);
    return 0;
}

int pipe_clear(PyObject* self)
{
    // None rather than null, so the field still holds an object; from here on the push and pop
    // entries answer NoQueue.
    pyext::clear_to_none(as_pipe(self)->queue);
    return 0;
}

// Destruction only drops the queue: closing it is up to whoever runs the
// threads on it.
void pipe_dealloc(PyObject* self)
{
    // Untracked first: dropping the queue may run other code, and a collection started there must
    // not traverse a half-destroyed pipe.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_pipe(self)->queue);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef pipe_methods[] = {
    pyext::refuse_reduce_method,
    pyext::refuse_setstate_method,
    {nullptr, nullptr, 0, nullptr},
};

// Open or closed (by a native side, through the queue), then the options in
// the constructor's order.
PyObject* pipe_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        const Pipe* pipe = as_pipe(self);
        pyext::Repr repr(self);
        pyext::Ref queue = pyext::Ref::borrow(pipe->queue);  // held while Python reads it
        if (!queue_in(queue.get()))
            return repr.word("uninitialized").finish();
        // The pipe keeps neither this state nor the queue's settings itself, so both are read from
        // the queue.
        pyext::Ref closed = pyext::require(PyObject_GetAttrString(queue.get(), "closed"));
        repr.word(pyext::to_bool(closed.get()) ? "closed" : "open");
        repr.attributes(queue.get(), {"capacity", "slot_size", "zerocopy", "overwrite", "block_on_full"});
        // No field stores this option; the push entry chosen by __init__ tells it.
        repr.flag("variable_size", pipe->push_fn == push_var);
        return repr.finish();
    });
}

// The first line has no comma because the macro brings its own. Py_TPFLAGS_HAVE_GC goes together
// with tp_traverse, tp_clear and the untracking in pipe_dealloc; change them as a set.
PyTypeObject pipe_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.utils.ductwell.ductwell.ZelPipe",
    .tp_basicsize = sizeof(Pipe),
    .tp_dealloc = pipe_dealloc,
    .tp_repr = pipe_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ZelPipe(size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, bool overwrite=False, "
              "bool block_on_full=False, bool variable_size=False)",
    .tp_traverse = pipe_traverse,
    .tp_clear = pipe_clear,
    .tp_methods = pipe_methods,
    .tp_init = pipe_init,
    .tp_new = pipe_new,
};

}  // namespace

void add_pipe(PyObject* module)
{
    pyext::add_type(module, &pipe_type);
    describe_queue_options(module, "ZelPipe", init_parameters);
    pyext::publish_native_table(&pipe_type, &native_table);
}

}  // namespace ductwell
