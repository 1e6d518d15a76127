// Reprs that say what an object is, in the form asyncio's objects use: the
// class, an optional state word, then key=value pairs.
//
//     <SyncDispatcher running capacity=16384 slot_size=2048 detach=True>
//
// The class is named by its qualified name, so an instance of a Python
// subclass shows its own class, as the interpreter's default repr does.
//
//     PyObject* pipe_repr(PyObject* self)
//     {
//         return pyext::guarded_object([&] {
//             pyext::Repr repr(self);
//             repr.word("open");
//             repr.attributes(queue, {"capacity", "slot_size"});
//             return repr.finish();
//         });
//     }
#pragma once

#include <Python.h>

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "error.hpp"
#include "ref.hpp"

namespace pyext {

class Repr {
public:
    explicit Repr(PyObject* self) : pieces_(require(PyList_New(0)))
    {
        append_text("<");
        Ref type_name = require(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__qualname__"));
        append(std::move(type_name));
    }

    // A bare word, such as the object's state.
    Repr& word(std::string_view text)
    {
        append_text(" ");
        append_text(text);
        return *this;
    }

    // key=text, the text as given (for values that have no Python object,
    // or whose object would repr as something noisier, like an enum member).
    Repr& text(const char* key, std::string_view value)
    {
        start_pair(key);
        append_text(value);
        return *this;
    }

    // key=True or key=False.
    Repr& flag(const char* key, bool value) { return text(key, value ? "True" : "False"); }

    template <std::integral Number>
        requires(!std::same_as<Number, bool>)
    Repr& number(const char* key, Number value)
    {
        return text(key, std::to_string(value));
    }

    // key=repr(value).
    Repr& object(const char* key, PyObject* value)
    {
        start_pair(key);
        append(require(PyObject_Repr(value)));
        return *this;
    }

    // name=repr(owner.name) for each name: the options an object keeps in
    // another one, read as Python code would read them.
    Repr& attributes(PyObject* owner, std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            Ref value = require(PyObject_GetAttrString(owner, name));
            object(name, value.get());
        }
        return *this;
    }

    Ref finish()
    {
        append_text(">");
        Ref empty = require(PyUnicode_FromStringAndSize(nullptr, 0));
        return require(PyUnicode_Join(empty.get(), pieces_.get()));
    }

private:
    void start_pair(const char* key)
    {
        append_text(" ");
        append_text(key);
        append_text("=");
    }

    void append_text(std::string_view text)
    {
        append(require(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
    }

    void append(Ref piece) { require_status(PyList_Append(pieces_.get(), piece.get())); }

    Ref pieces_;  // a list of str, joined by finish()
};

}  // namespace pyext
