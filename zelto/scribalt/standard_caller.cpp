#include "standard_caller.hpp"

#include <frameobject.h>

#include <pyext/error.hpp>

namespace scribalt::py {

namespace {

using pyext::Ref;

Ref frame_ref(PyFrameObject* owned) noexcept { return Ref::steal(reinterpret_cast<PyObject*>(owned)); }

PyFrameObject* as_frame(const Ref& frame) noexcept { return reinterpret_cast<PyFrameObject*>(frame.get()); }

Ref caller_of(const Ref& frame) noexcept { return frame_ref(PyFrame_GetBack(as_frame(frame))); }

Ref code_of(const Ref& frame) noexcept
{
    return Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(as_frame(frame))));
}

// os.path.normcase(co_filename) == _srcfile; normcase leaves a POSIX path as it is.
bool is_logging_file(PyObject* filename, PyObject* srcfile) noexcept
{
    return filename == srcfile || (PyUnicode_Check(filename) && PyUnicode_Compare(filename, srcfile) == 0);
}

#if PY_VERSION_HEX >= 0x030B0000
PyObject* interned(const char* text) { return pyext::require(PyUnicode_InternFromString(text)).release(); }

bool contains(PyObject* text, PyObject* part)
{
    const Py_ssize_t found = PyUnicode_Find(text, part, 0, PY_SSIZE_T_MAX, 1);
    if (found == -2)
        pyext::throw_python_error();
    return found >= 0;
}

// logging._is_internal_frame(): a frame of logging or of the import machinery.
bool is_internal(const Ref& frame, PyObject* srcfile)
{
    static PyObject* const importlib = interned("importlib");  // kept for the process
    static PyObject* const bootstrap = interned("_bootstrap");
    const Ref code = code_of(frame);
    PyObject* filename = reinterpret_cast<PyCodeObject*>(code.get())->co_filename;
    return is_logging_file(filename, srcfile)
        || (PyUnicode_Check(filename) && contains(filename, importlib) && contains(filename, bootstrap));
}

// From 3.11 on: the `stacklevel`-th frame outside logging and the import
// machinery, counting from the level method's caller (findCaller passes over
// its own frame, _log's and the level method's, all logging's); the
// outermost frame when the stack ends first.
Ref chosen_frame(Ref caller, PyObject* srcfile, long long stacklevel)
{
    if (stacklevel < 1)
        return {};  // findCaller's own frame: not there
    if (!is_internal(caller, srcfile))
        --stacklevel;
    while (stacklevel > 0) {
        Ref next = caller_of(caller);
        if (!next)
            break;
        caller = std::move(next);
        if (!is_internal(caller, srcfile))
            --stacklevel;
    }
    return caller;
}
#else
bool is_logging_frame(const Ref& frame, PyObject* srcfile) noexcept
{
    const Ref code = code_of(frame);
    return is_logging_file(reinterpret_cast<PyCodeObject*>(code.get())->co_filename, srcfile);
}

// Up to 3.10: `stacklevel` - 1 frames out from the level method's caller
// (that caller again when the stack ends first), then on past logging's
// frames; nothing when only logging's frames are left ("(unknown file)").
Ref chosen_frame(Ref caller, PyObject* srcfile, long long stacklevel)
{
    Ref frame = caller.copy();
    while (frame && stacklevel > 1) {
        frame = caller_of(frame);
        --stacklevel;
    }
    if (!frame)
        frame = std::move(caller);
    while (frame && is_logging_frame(frame, srcfile))
        frame = caller_of(frame);
    return frame;
}
#endif

Ref attribute(PyObject* object, const char* name) { return pyext::require(PyObject_GetAttrString(object, name)); }

// "Stack (most recent call last):\n" and traceback.print_stack(frame), less
// the last newline, written to an io.StringIO as findCaller writes it (with
// the modules logging imported).
Ref stack_text(PyObject* logging, const Ref& frame)
{
    Ref buffer = pyext::require(PyObject_CallNoArgs(attribute(attribute(logging, "io").get(), "StringIO").get()));
    Ref written = pyext::require(PyObject_CallMethod(buffer.get(), "write", "s", "Stack (most recent call last):\n"));
    Ref print_stack = attribute(attribute(logging, "traceback").get(), "print_stack");
    Ref file = pyext::require(Py_BuildValue("{s:O}", "file", buffer.get()));
    Ref positional = pyext::require(PyTuple_Pack(1, frame.get()));
    Ref printed = pyext::require(PyObject_Call(print_stack.get(), positional.get(), file.get()));
    Ref text = pyext::require(PyObject_CallMethod(buffer.get(), "getvalue", nullptr));
    Ref closed = pyext::require(PyObject_CallMethod(buffer.get(), "close", nullptr));
    if (!PyUnicode_Check(text.get()))
        pyext::raise(PyExc_TypeError, "getvalue() returned %.200s, not str", Py_TYPE(text.get())->tp_name);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    if (length > 0 && PyUnicode_READ_CHAR(text.get(), length - 1) == '\n')
        return pyext::require(PyUnicode_Substring(text.get(), 0, length - 1));
    return text;
}

}  // namespace

std::optional<StandardCaller> find_standard_caller(PyObject* logging, PyObject* srcfile, long long stacklevel,
                                                   bool stack_info)
{
    Ref innermost = Ref::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    if (!innermost)
        return std::nullopt;
    // findCaller's sys._getframe() raises this audit event, for one of
    // logging's frames; here the caller's stands in for it.
    pyext::require_status(PySys_Audit("sys._getframe", "(O)", innermost.get()));
    Ref frame = chosen_frame(std::move(innermost), srcfile, stacklevel);
    if (!frame)
        return std::nullopt;

    StandardCaller caller;
    const Ref code = code_of(frame);
    caller.pathname = Ref::borrow(reinterpret_cast<PyCodeObject*>(code.get())->co_filename);
    caller.funcname = Ref::borrow(reinterpret_cast<PyCodeObject*>(code.get())->co_name);
    const int line = PyFrame_GetLineNumber(as_frame(frame));
    caller.lineno = line < 0 ? Ref::none() : pyext::require(PyLong_FromLong(line));
    caller.stack = stack_info ? stack_text(logging, frame) : Ref::none();
    caller.frame = std::move(frame);
    return caller;
}

}  // namespace scribalt::py
