// DefaultLogger: writes each message to whatever logger is the process
// default at that moment.
#include <pyext/error.hpp>
#include <pyext/module.hpp>
#include <pyext/native_table.hpp>
#include <pyext/pickle.hpp>

#include "level_methods.hpp"
#include "logger_objects.hpp"
#include "module_state.hpp"

namespace scribalt::py {

// Ties the instance's size to the size constant of the zelto namespace: a field added to the
// struct stops the build until the constant agrees.
static_assert(sizeof(DefaultLoggerInstance) == zelto::default_logger_basicsize);

namespace {

// The entries are positional, from trace up to critical, so their order is part of the table's
// meaning. Static storage lets instances keep a bare pointer to it.
const zelto::DefaultLoggerTable default_logger_table = {
    level_entry<LoggerSource::process_default, trace_level>, level_entry<LoggerSource::process_default, debug_level>,
    level_entry<LoggerSource::process_default, info_level>,  level_entry<LoggerSource::process_default, warn_level>,
    level_entry<LoggerSource::process_default, error_level>, level_entry<LoggerSource::process_default, critical_level>,
};

// Takes no arguments, so a Python subclass whose constructor has parameters must override __new__
// as well as __init__.
PyObject* new_default_logger(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    // Arguments are parsed before the allocation, so a refused call has no half-made object to
    // release.
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<0> signature{"DefaultLogger", {}, 0};
        pyext::parse(signature, args, kwargs);
        pyext::Ref self = pyext::require(type->tp_alloc(type, 0));
        // tp_alloc leaves the pointer null; it is set here for instances of subclasses too, since
        // they come through the same tp_new.
        reinterpret_cast<DefaultLoggerInstance*>(self.get())->native_table = &default_logger_table;
        return self;
    });
}

// By value, with no fields: the state is empty apart from an instance dict.
constexpr pyext::PickleLayout pickle_layout{
    &default_logger_type,
    module_name,
    "_unpickle_DefaultLogger",
    {0xe3b0c44, 0xda39a3e, 0xd41d8cd},
    "",
    nullptr,
    0,
    false,
};

// The same source and level pairs as in default_logger_table, here as Python methods; a change of
// level or source belongs in both.
PyMethodDef default_logger_methods[] = {
    level_method_def<LoggerSource::process_default, trace_level>(),
    level_method_def<LoggerSource::process_default, debug_level>(),
    level_method_def<LoggerSource::process_default, info_level>(),
    level_method_def<LoggerSource::process_default, warn_level>(),
    level_method_def<LoggerSource::process_default, error_level>(),
    level_method_def<LoggerSource::process_default, critical_level>(),
    pyext::reduce_method<pickle_layout>(),
    pyext::setstate_method<pickle_layout>(),
    {},
};

// A module function, since unpickling finds it by name in the module.
PyMethodDef restore_functions[] = {pyext::restore_function<pickle_layout>(), {}};

// It owns no logger: it shows the process default it writes to right now.
PyObject* default_logger_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        pyext::Repr repr(self);
        describe_spdlog_logger(repr, "current", *LoggerRegistry::default_logger());
        return repr.finish();
    });
}

}  // namespace

// No tp_dealloc of its own: the table pointer refers to static storage and needs no release.
PyTypeObject default_logger_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.scribalt.scribalt.DefaultLogger",
    .tp_basicsize = sizeof(DefaultLoggerInstance),
    .tp_repr = default_logger_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "DefaultLogger()",
    .tp_methods = default_logger_methods,
    .tp_new = new_default_logger,
};

void add_default_logger(PyObject* module)
{
    pyext::add_type(module, &default_logger_type);
    pyext::publish_native_table(&default_logger_type, &default_logger_table);
    pyext::require_status(PyModule_AddFunctions(module, restore_functions));
}

}  // namespace scribalt::py
