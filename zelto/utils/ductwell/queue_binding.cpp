/*
 * Turns the queue arguments of a class's constructor into a working SPSCQueue and publishes the
 * options each class accepts. read_queue_settings fills a QueueSettings from the option table,
 * new_queue passes it to the Python type in the requested call form, and new_queue_once adds the
 * checks against a repeated __init__ and settles the family. bind_queue_type has to run first, as
 * new_queue calls the type it stores. describe_queue_options walks the same table, so the
 * published defaults are the ones applied.
 */
#include "queue_binding.hpp"

#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/native_table.hpp>

#include "lifecycle.hpp"
#include "parts.hpp"

namespace ductwell {

namespace {

// Bound once at import and kept for the process.
pyext::BoundType<zelto::SPSCQueueTable> bound_queue;

// Null means that the name is no queue option; both callers skip it, so a signature may mix in
// parameters of its own.
const QueueOption* find_option(const QueueOptions& options, std::string_view name)
{
    for (const QueueOption& option : options) {
        if (option.name == name)
            return &option;
    }
    return nullptr;
}

}  // namespace

void bind_queue_type()
{
    bound_queue = pyext::bind_type<zelto::SPSCQueueTable>("zelto.spsc_queue.spsc_queue", "SPSCQueue",
                                                          zelto::spsc_queue_basicsize);
}

PyTypeObject* queue_type() { return bound_queue.type; }

QueueSettings read_queue_settings(const char* const* names, PyObject* const* arguments, std::size_t count,
                                  const QueueOptions& options)
{
    QueueSettings settings{};
    // Defaults go in first for the whole table, so an option that the signature does not name
    // still has a defined value.
    for (const QueueOption& option : options)
        option.set(settings, option.default_value);
    for (std::size_t i = 0; i < count; ++i) {
        const QueueOption* option = find_option(options, names[i]);
        // Only a null argument counts as omitted; an explicit None goes on to the conversion.
        if (!option || !arguments[i])
            continue;
        // A flag travels as 0 or 1 through the size_t parameter, and set() turns it back into a
        // bool.
        option->set(settings, option->size ? pyext::to_size_t(arguments[i]) : pyext::to_bool(arguments[i]));
    }
    return settings;
}

void describe_queue_options(PyObject* module, const char* class_name, const char* const* names, std::size_t count,
                            const QueueOptions& options)
{
    using pyext::require;
    pyext::Ref described = require(PyList_New(0));
    for (std::size_t i = 0; i < count; ++i) {
        const QueueOption* option = find_option(options, names[i]);
        if (!option)
            continue;
        const bool is_size = option->size != nullptr;
        pyext::Ref default_value =
            is_size ? require(PyLong_FromSize_t(option->default_value)) : pyext::from_bool(option->default_value != 0);
        pyext::Ref name =
            require(PyUnicode_FromStringAndSize(option->name.data(), static_cast<Py_ssize_t>(option->name.size())));
        pyext::Ref entry =
            require(Py_BuildValue("(OsO)", name.get(), is_size ? "size_t" : "bool", default_value.get()));
        pyext::require_status(PyList_Append(described.get(), entry.get()));
    }
    // A missing key gives null without an exception, so the first class described creates the dict
    // and later ones add to it.
    PyObject* all = PyDict_GetItemString(PyModule_GetDict(module), "_queue_options");  // borrowed
    if (!all) {
        pyext::Ref made = require(PyDict_New());
        pyext::require_status(PyModule_AddObjectRef(module, "_queue_options", made.get()));
        all = made.get();  // the module holds it
    }
    pyext::Ref frozen = require(PyList_AsTuple(described.get()));
    pyext::require_status(PyDict_SetItemString(all, class_name, frozen.get()));
}

pyext::Ref new_queue(const QueueSettings& settings, QueueCall call)
{
    using pyext::require;
    // These Refs keep the values alive until the call returns, as `arguments` only borrows them.
    // The order is that of the keyword tuples below, not that of the option table, which starts
    // with capacity.
    pyext::Ref values[] = {
        require(PyLong_FromSize_t(settings.slot_size)), require(PyLong_FromSize_t(settings.capacity)),
        pyext::from_bool(settings.overwrite),           pyext::from_bool(settings.zerocopy),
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
    // The count covers positional arguments only, so it is 0 here, and the length of `names` tells
    // how many values follow. With four names the fifth value, block_on_full, is built but not
    // passed.
    return require(PyObject_Vectorcall(callable, arguments, 0, names.get()));
}

namespace {

// The family is fixed before any producer can see the queue, by a pop of
// its owner's family on the empty queue: a push of the other family is then
// refused (WrongFamily) instead of stored for a consumer that could never
// pop it, or taking the queue from its owner.
void fix_family(PyObject* queue_object, bool variable)
{
    zelto::SPSCQueueObject* queue = queue_in(queue_object);
    const char* data = nullptr;
    std::size_t len = 0;
    // Full is the answer expected from an empty queue; `data` and `len` are there only because the
    // call needs them.
    const int rc = variable ? queue->native_table->try_pop_var(queue, &data, &len)
                            : queue->native_table->try_pop(queue, &data, &len);
    if (rc != zelto::Full)
        pyext::raise(PyExc_RuntimeError, "a new queue answered its first pop with %d", rc);
}

}  // namespace

pyext::Ref new_queue_once(PyObject* const& field, const char* class_name, const QueueSettings& settings, QueueCall call)
{
    refuse_second_init(queue_in(field) != nullptr, class_name);
    pyext::Ref queue = new_queue(settings, call);
    // `field` is a reference to the owner's own pointer, so this reads what a nested __init__ has
    // stored meanwhile; a copy would still show the old value. On refusal the new queue is dropped
    // with its Ref.
    refuse_second_init(queue_in(field) != nullptr, class_name);
    fix_family(queue.get(), settings.variable_size);
    return queue;
}

}  // namespace ductwell
