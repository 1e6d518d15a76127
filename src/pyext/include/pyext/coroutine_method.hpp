// Coroutine methods: class attributes whose calls return native coroutines
// (coroutine.hpp) and which asyncio recognises as coroutine functions.
//
//     pyext::Coroutine reader(pyext::Ref self, pyext::Ref loop, pyext::Ref sock);
//     pyext::Coroutine shutdown(pyext::Ref self, pyext::Ref excinfo);
//
//     constexpr pyext::Signature<2> reader_parameters{"__reader", {"loop", "sock"}, 2};
//     constexpr pyext::PositionalArguments shutdown_parameters{"shutdown"};
//     const pyext::CoroutineMethodDef coroutine_methods[] = {
//         {"__reader", "AsyncDispatcher.__reader(self, loop, sock)",
//          pyext::coroutine_factory<reader_parameters, reader>},
//         {"shutdown", "AsyncQueue.shutdown(self, *excinfo)",
//          pyext::coroutine_factory<shutdown_parameters, shutdown>},
//     };
//
//     // once the type is ready:
//     pyext::add_coroutine_methods(&dispatcher_type, coroutine_methods);
//
// Each method's __name__ is the name given, its __qualname__ is
// "<class name>.<name>", and it is stored in the class under the name Python
// gives that identifier inside the class body ("__reader" becomes
// "_AsyncDispatcher__reader"). `instance.m(...)` and `Type.m(instance, ...)`
// both work; the coroutine they return carries the method's names.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "args.hpp"
#include "coroutine.hpp"
#include "error.hpp"
#include "ref.hpp"

namespace pyext {

// Makes the coroutine for one call. `self` is already known to be an
// instance of the method's class; `args`, `nargs` and `kwnames` are the other
// arguments, in vectorcall form.
using CoroutineFactory = Coroutine (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

struct CoroutineMethodDef {
    const char* name;  // __name__, before private-name mangling
    const char* doc;   // may be null
    CoroutineFactory factory;
};

// The parameters of a method taking `*args` and no keywords; `function`
// names it in the error message.
struct PositionalArguments {
    const char* function;
};

namespace detail {

inline Ref tuple_of(PyObject* const* items, Py_ssize_t count)
{
    Ref tuple = require(PyTuple_New(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(items[i]));
    return tuple;
}

}  // namespace detail

// The factory for a body that takes `Ref self` and then either one Ref per
// parameter of a Signature (null for an omitted optional one), or, for
// PositionalArguments, the tuple of all positional arguments.
template <const auto& parameters, auto body>
Coroutine coroutine_factory(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(parameters)>, PositionalArguments>) {
        if (kwnames && PyTuple_GET_SIZE(kwnames) > 0)
            raise(PyExc_TypeError, "%.200s() takes no keyword arguments", parameters.function);
        return body(Ref::borrow(self), detail::tuple_of(args, nargs));
    } else {
        auto arguments = parse(parameters, args, nargs, kwnames);
        return std::apply([&](auto... argument) { return body(Ref::borrow(self), Ref::borrow(argument)...); },
                          arguments);
    }
}

namespace detail {

struct CoroutineMethodObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    CoroutineFactory factory;
    PyTypeObject* owner;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
};

inline CoroutineMethodObject* as_method(PyObject* object) noexcept
{
    return reinterpret_cast<CoroutineMethodObject*>(object);
}

inline PyObject* call_coroutine_method(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    const CoroutineMethodObject* method = as_method(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return guarded_object([&] {
        if (nargs < 1)
            raise(PyExc_TypeError, "unbound method %U() needs an argument", method->qualname);
        PyObject* self = args[0];
        if (!PyObject_TypeCheck(self, method->owner))
            raise(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object",
                  method->name, method->owner->tp_name, Py_TYPE(self)->tp_name);
        Coroutine coroutine = method->factory(self, args + 1, nargs - 1, kwnames);
        coroutine.set_names(method->name, method->qualname);
        return Ref::steal(coroutine.release());
    });
}

// Found on the class it is itself, as a function is; found on an instance it
// is a bound method, whose attributes (the coroutine markers among them)
// are the function's.
inline PyObject* bind_coroutine_method(PyObject* method, PyObject* instance, PyObject*) noexcept
{
    if (!instance || instance == Py_None)
        return Py_NewRef(method);
    return PyMethod_New(method, instance);
}

// The class refers to its methods and each method to its class.
inline int coroutine_method_traverse(PyObject* op, visitproc visit, void* arg) noexcept
{
    Py_VISIT(reinterpret_cast<PyObject*>(as_method(op)->owner));
    return 0;
}

inline void coroutine_method_dealloc(PyObject* op) noexcept
{
    CoroutineMethodObject* method = as_method(op);
    PyObject_GC_UnTrack(op);
    Py_XDECREF(reinterpret_cast<PyObject*>(method->owner));
    Py_XDECREF(method->name);
    Py_XDECREF(method->qualname);
    Py_XDECREF(method->doc);
    PyObject_GC_Del(op);
}

inline PyObject* coroutine_method_repr(PyObject* op) noexcept
{
    const CoroutineMethodObject* method = as_method(op);
    return PyUnicode_FromFormat("<coroutine method '%U' of '%s' objects>", method->name, method->owner->tp_name);
}

template <PyObject* CoroutineMethodObject::*field>
PyObject* get_method_field(PyObject* op, void*) noexcept
{
    return Py_NewRef(as_method(op)->*field);
}

inline PyObject* get_method_owner(PyObject* op, void*) noexcept
{
    return Py_NewRef(reinterpret_cast<PyObject*>(as_method(op)->owner));
}

// The markers are looked up when asked for: only code that already uses
// asyncio or inspect asks, so importing them costs nothing extra.
inline PyObject* module_attribute(const char* module_name, const char* name)
{
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    return module ? PyObject_GetAttrString(module.get(), name) : nullptr;
}

// asyncio.iscoroutinefunction() (3.10, 3.11) compares this attribute with
// asyncio.coroutines._is_coroutine.
inline PyObject* get_asyncio_marker(PyObject*, void*)
{
    return module_attribute("asyncio.coroutines", "_is_coroutine");
}

// inspect.markcoroutinefunction() (3.12+) sets this attribute to
// inspect._is_coroutine_mark; earlier versions have no such mark, and the
// attribute is missing.
inline PyObject* get_inspect_marker(PyObject*, void*) { return module_attribute("inspect", "_is_coroutine_mark"); }

inline PyGetSetDef coroutine_method_getset[] = {
    {"__name__", get_method_field<&CoroutineMethodObject::name>, nullptr, nullptr, nullptr},
    {"__qualname__", get_method_field<&CoroutineMethodObject::qualname>, nullptr, nullptr, nullptr},
    {"__doc__", get_method_field<&CoroutineMethodObject::doc>, nullptr, nullptr, nullptr},
    {"__objclass__", get_method_owner, nullptr, nullptr, nullptr},
    {"_is_coroutine", get_asyncio_marker, nullptr, nullptr, nullptr},
    {"_is_coroutine_marker", get_inspect_marker, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyTypeObject coroutine_method_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.coroutine_method",
    .tp_basicsize = sizeof(CoroutineMethodObject),
    .tp_dealloc = coroutine_method_dealloc,
    .tp_vectorcall_offset = offsetof(CoroutineMethodObject, vectorcall),
    .tp_repr = coroutine_method_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_doc = "A method whose calls return native coroutines.",
    .tp_traverse = coroutine_method_traverse,
    .tp_getset = coroutine_method_getset,
    .tp_descr_get = bind_coroutine_method,
};

inline const char* short_type_name(const PyTypeObject* type) noexcept
{
    const char* dot = std::strrchr(type->tp_name, '.');
    return dot ? dot + 1 : type->tp_name;
}

// The name Python gives `name` written in the body of class `class_name`:
// a private name (two leading underscores, not a dunder) gets
// "_<class name without its leading underscores>" in front.
inline Ref mangled_name(const char* class_name, const char* name)
{
    const std::string_view text(name);
    const bool is_private = text.starts_with("__") && !text.ends_with("__") && text.find('.') == text.npos;
    while (*class_name == '_')
        ++class_name;
    Ref mangled = require(is_private && *class_name ? PyUnicode_FromFormat("_%s%s", class_name, name)
                                                    : PyUnicode_FromString(name));
    PyObject* interned = mangled.release();
    PyUnicode_InternInPlace(&interned);
    return Ref::steal(interned);
}

inline Ref make_coroutine_method(PyTypeObject* owner, const CoroutineMethodDef& definition)
{
    require_status(PyType_Ready(&coroutine_method_type));
    CoroutineMethodObject* method = PyObject_GC_New(CoroutineMethodObject, &coroutine_method_type);
    if (!method)
        throw_python_error();
    method->vectorcall = call_coroutine_method;
    method->factory = definition.factory;
    method->owner = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(owner)));
    method->name = method->qualname = method->doc = nullptr;
    Ref object = Ref::steal(reinterpret_cast<PyObject*>(method));
    PyObject_GC_Track(object.get());

    method->name = require(PyUnicode_InternFromString(definition.name)).release();
    method->qualname = require(PyUnicode_FromFormat("%s.%U", short_type_name(owner), method->name)).release();
    method->doc = definition.doc ? require(PyUnicode_FromString(definition.doc)).release() : Py_NewRef(Py_None);
    return object;
}

}  // namespace detail

// Installs coroutine methods into a ready type.
inline void add_coroutine_methods(PyTypeObject* type, std::span<const CoroutineMethodDef> methods)
{
    if (!type->tp_dict)
        raise(PyExc_SystemError, "coroutine methods added to %s before it is ready", type->tp_name);
    native_coroutine_type();  // readied now, so that a failure shows at import
    for (const CoroutineMethodDef& definition : methods) {
        Ref method = detail::make_coroutine_method(type, definition);
        Ref attribute = detail::mangled_name(detail::short_type_name(type), definition.name);
        require_status(PyDict_SetItem(type->tp_dict, attribute.get(), method.get()));
    }
    PyType_Modified(type);
}

}  // namespace pyext
