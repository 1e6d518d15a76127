// The bridge's side of SPSCQueue: the type bound at import, construction
// with the argument forms its callers use, and access from owned fields.
#pragma once

#include <Python.h>

#include <pyext/args.hpp>
#include <pyext/ref.hpp>
#include <zelto/spsc_queue.hpp>
#include <zelto_spsc/types.hpp>

#include <array>
#include <cstddef>
#include <string_view>

namespace ductwell {

PyTypeObject* queue_type();

inline bool is_queue(PyObject* object) { return PyObject_TypeCheck(object, queue_type()); }

// The queue in an owned field that holds an SPSCQueue or None (or nothing
// yet); null when there is none. Reads no reference count, so it needs no GIL.
inline zelto::SPSCQueueObject* queue_in(PyObject* field) noexcept
{
    if (!field || field == Py_None)
        return nullptr;
    return reinterpret_cast<zelto::SPSCQueueObject*>(field);
}

struct QueueSettings {
    std::size_t slot_size;
    std::size_t capacity;
    bool overwrite;
    bool zerocopy;
    bool block_on_full;
    bool variable_size;  // not the queue's own: how its owner pushes and pops
};

// The queue options, one description for every class that makes its own
// queue: each takes some of them, under these names, in the order of its own
// signature, with the queue's own defaults. The docstrings spell the
// defaults out (they are literal type slots); the module's `_queue_options`
// shows this description to tests/test_ductwell_module.py, which holds the
// docstrings to it, as tests/test_stubs.py holds the stubs to the docstrings.
struct QueueOption {
    std::string_view name;
    std::size_t default_value;  // a flag's: 0 or 1
    // Where the option goes: a size, or else a flag.
    std::size_t QueueSettings::*size = nullptr;
    bool QueueSettings::*flag = nullptr;

    void set(QueueSettings& settings, std::size_t value) const
    {
        if (size)
            settings.*size = value;
        else
            settings.*flag = value != 0;
    }
};

using QueueOptions = std::array<QueueOption, 6>;

inline constexpr zelto::spsc::Options queue_defaults{};

inline constexpr QueueOptions queue_options{{
    {"capacity", queue_defaults.capacity, &QueueSettings::capacity},
    {"slot_size", queue_defaults.slot_size, &QueueSettings::slot_size},
    {"overwrite", queue_defaults.overwrite, nullptr, &QueueSettings::overwrite},
    {"zerocopy", queue_defaults.zerocopy, nullptr, &QueueSettings::zerocopy},
    {"block_on_full", queue_defaults.block_on_full, nullptr, &QueueSettings::block_on_full},
    {"variable_size", queue_defaults.variable_size, nullptr, &QueueSettings::variable_size},
}};

// The description with one default changed, for a class that differs.
constexpr QueueOptions with_default(QueueOptions options, std::string_view name, std::size_t value)
{
    for (QueueOption& option : options) {
        if (option.name == name)
            option.default_value = value;
    }
    return options;
}

// The queue options among a constructor's parsed arguments (borrowed, null
// where omitted), converted in the signature's order, so that the first bad
// one is the one reported; an omitted one takes its default.
QueueSettings read_queue_settings(const char* const* names, PyObject* const* arguments, std::size_t count,
                                  const QueueOptions& options = queue_options);

template <std::size_t N>
QueueSettings read_queue_settings(const pyext::Signature<N>& signature, const pyext::Arguments<N>& arguments,
                                  const QueueOptions& options = queue_options)
{
    return read_queue_settings(signature.names.data(), arguments.data(), N, options);
}

// Adds `class_name`: ((name, type, default), ...) to the module's private
// `_queue_options`, the options a signature takes as its class reads them.
void describe_queue_options(PyObject* module, const char* class_name, const char* const* names, std::size_t count,
                            const QueueOptions& options = queue_options);

template <std::size_t N>
void describe_queue_options(PyObject* module, const char* class_name, const pyext::Signature<N>& signature,
                            const QueueOptions& options = queue_options)
{
    describe_queue_options(module, class_name, signature.names.data(), N, options);
}

// How the constructor is called: each class of the bridge has its own form,
// and a queue type may tell them apart.
enum class QueueCall {
    keywords,               // all five by keyword
    keywords_but_blocking,  // slot_size, capacity, overwrite, zerocopy by keyword
    positional,             // all five by position
};

pyext::Ref new_queue(const QueueSettings& settings, QueueCall call);

// The queue of a constructor's first run, for the owned field `field` (None
// until then): a second __init__ is refused, before the queue is made and
// again after, as making it runs Python code that may have run __init__
// meanwhile. The queue takes the family of `settings.variable_size` at once,
// and the other family's operations get WrongFamily. The caller stores it.
pyext::Ref new_queue_once(PyObject* const& field, const char* class_name, const QueueSettings& settings,
                          QueueCall call);

}  // namespace ductwell
