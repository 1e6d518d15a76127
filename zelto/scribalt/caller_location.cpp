#include "caller_location.hpp"

#include <Python.h>
#include <frameobject.h>

#include <cstring>

#include <pyext/gil.hpp>
#include <pyext/ref.hpp>

namespace scribalt::py {

namespace {

constexpr const char* unknown_filename = "<unknown>";
constexpr const char* module_funcname = "<module>";

// The UTF-8 form of a code object's str attribute, borrowed from it; null
// when the attribute is not a str or has no UTF-8 form.
const char* utf8_or_null(PyObject* text) noexcept
{
    if (!text || !PyUnicode_Check(text))
        return nullptr;
    const char* utf8 = PyUnicode_AsUTF8(text);
    if (!utf8)
        PyErr_Clear();
    return utf8;
}

// A frame as an owned reference; the accessors return new references on
// every supported version.
class Frame {
public:
    explicit Frame(PyFrameObject* owned) noexcept : frame_(pyext::Ref::steal(reinterpret_cast<PyObject*>(owned))) {}

    static Frame borrow(PyFrameObject* frame) noexcept
    {
        Py_XINCREF(frame);
        return Frame(frame);
    }

    PyFrameObject* get() const noexcept { return reinterpret_cast<PyFrameObject*>(frame_.get()); }
    explicit operator bool() const noexcept { return static_cast<bool>(frame_); }

    Frame caller() const noexcept { return Frame(PyFrame_GetBack(get())); }
    int line() const noexcept { return PyFrame_GetLineNumber(get()); }

    // The frame's code object; the executing frame keeps it (and the text
    // borrowed from it) alive.
    pyext::Ref code() const noexcept { return pyext::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(get()))); }

private:
    pyext::Ref frame_;
};

const char* code_filename(const pyext::Ref& code) noexcept
{
    return code ? utf8_or_null(reinterpret_cast<PyCodeObject*>(code.get())->co_filename) : nullptr;
}

const char* code_name(const pyext::Ref& code) noexcept
{
    return code ? utf8_or_null(reinterpret_cast<PyCodeObject*>(code.get())->co_name) : nullptr;
}

bool is_module_level(const Frame& frame) noexcept
{
    const char* name = code_name(frame.code());
    return !name || std::strcmp(name, module_funcname) == 0;
}

bool is_in_logging_package(const Frame& frame) noexcept
{
    const char* filename = code_filename(frame.code());
    return filename && std::strstr(filename, "logging") && std::strstr(filename, "__init__.py");
}

// Moves outwards from `frame` while `skip` holds; empty when the walk
// leaves the outermost frame.
template <class Predicate>
Frame skip_frames(Frame frame, Predicate skip) noexcept
{
    while (frame && skip(frame))
        frame = frame.caller();
    return frame;
}

spdlog::source_loc location_of(const Frame& frame) noexcept
{
    spdlog::source_loc location{unknown_filename, 0, module_funcname};
    const pyext::Ref code = frame.code();
    if (const char* filename = code_filename(code)) {
        // Only "/" separates directories here; a backslash does not.
        const char* slash = std::strrchr(filename, '/');
        location.filename = slash ? slash + 1 : filename;
    }
    if (const char* name = code_name(code))
        location.funcname = name;
    location.line = frame.line();
    return location;
}

// The shared walk: start at the caller of the innermost frame F, apply the
// extra pass if any, skip module-level frames, and fall back to F when the
// walk runs off the stack.
template <class ExtraPass>
spdlog::source_loc find_location(ExtraPass extra_pass) noexcept
{
    pyext::WithGil gil;
    const Frame innermost = Frame::borrow(PyEval_GetFrame());
    if (!innermost)
        return {unknown_filename, 0, module_funcname};
    Frame start = innermost.caller();
    if (!start)
        return location_of(innermost);
    Frame chosen = skip_frames(extra_pass(std::move(start)), is_module_level);
    return location_of(chosen ? chosen : innermost);
}

}  // namespace

spdlog::source_loc caller_location() noexcept
{
    return find_location([](Frame frame) { return frame; });
}

spdlog::source_loc logging_caller_location() noexcept
{
    return find_location([](Frame frame) { return skip_frames(std::move(frame), is_in_logging_package); });
}

}  // namespace scribalt::py
