// The floors the logging benchmark measures zelto's Logger against: what a
// level method cannot avoid doing, without the logger in between.
//
//   logging_call_floor(msg, fg_color=-1, bg_color=-1, effect=-1)
//       takes the level methods' arguments the way they do (fast call with
//       keywords), checks them and reads the message's UTF-8 text; nothing
//       else. Returns None.
//   logging_spdlog_file(filename, pattern, name, msg, count, durable=False)
//       spdlog alone: a logger named `name` with one basic_file_sink_mt
//       appending to `filename` with `pattern` logs `msg` at info `count`
//       times in a native loop, without the GIL; `durable` flushes the file
//       after every record (flush_on(trace)), handing each to the operating
//       system. Returns None once the file is closed.
#include "probes.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <new>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

namespace zelto_testing {

namespace {

// ---- logging_call_floor --------------------------------------------------

constexpr std::array<const char*, 4> level_parameters{"msg", "fg_color", "bg_color", "effect"};
using LevelArguments = std::array<PyObject*, level_parameters.size()>;

Py_ssize_t parameter_index(PyObject* keyword)
{
    const auto found = std::find_if(level_parameters.begin(), level_parameters.end(), [keyword](const char* name) {
        return PyUnicode_CompareWithASCIIString(keyword, name) == 0;
    });
    return found == level_parameters.end() ? -1 : found - level_parameters.begin();
}

// Places the positional and keyword arguments in parameter order; omitted
// ones stay null. False with TypeError set when they do not fit.
bool bind_level_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, LevelArguments& bound)
{
    constexpr auto capacity = static_cast<Py_ssize_t>(level_parameters.size());
    if (nargs > capacity) {
        PyErr_Format(PyExc_TypeError, "logging_call_floor() takes at most %zd positional arguments (%zd given)",
                     capacity, nargs);
        return false;
    }
    std::copy(args, args + nargs, bound.begin());
    const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < keyword_count; ++i) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
        const Py_ssize_t index = parameter_index(keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "logging_call_floor() got an unexpected keyword argument '%U'", keyword);
            return false;
        }
        if (bound[index]) {
            PyErr_Format(PyExc_TypeError, "logging_call_floor() got multiple values for argument '%s'",
                         level_parameters[index]);
            return false;
        }
        bound[index] = args[nargs + i];
    }
    if (!bound[0]) {
        PyErr_SetString(PyExc_TypeError, "logging_call_floor() missing required argument 'msg'");
        return false;
    }
    return true;
}

bool is_style_value(PyObject* argument)
{
    if (!argument)
        return true;
    const long value = PyLong_AsLong(argument);
    if (value == -1 && PyErr_Occurred())
        return false;
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    return true;
}

PyObject* call_floor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    LevelArguments bound{};
    if (!bind_level_arguments(args, nargs, kwnames, bound))
        return nullptr;
    const auto [msg, fg_color, bg_color, effect] = bound;
    if (!is_style_value(fg_color) || !is_style_value(bg_color) || !is_style_value(effect))
        return nullptr;
    if (!PyUnicode_Check(msg)) {
        PyErr_Format(PyExc_TypeError, "Argument 'msg' has incorrect type (expected str, got %.200s)",
                     Py_TYPE(msg)->tp_name);
        return nullptr;
    }
    Py_ssize_t size = 0;
    if (!PyUnicode_AsUTF8AndSize(msg, &size))
        return nullptr;
    Py_RETURN_NONE;
}

// ---- logging_spdlog_file -------------------------------------------------

class GilReleased {
public:
    GilReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~GilReleased() { PyEval_RestoreThread(state_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* state_;
};

// The logger is local, so the file is flushed and closed on return.
void log_to_file(const char* filename, const char* pattern, const char* name, std::string_view text, Py_ssize_t count,
                 bool durable)
{
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(filename, false);
    sink->set_pattern(pattern);
    spdlog::logger logger(name, std::move(sink));
    logger.set_level(spdlog::level::info);
    if (durable)
        logger.flush_on(spdlog::level::trace);
    for (Py_ssize_t i = 0; i < count; ++i)
        logger.log(spdlog::level::info, text);
}

PyObject* spdlog_file(PyObject*, PyObject* args)
{
    const char* filename = nullptr;
    const char* pattern = nullptr;
    const char* name = nullptr;
    const char* msg = nullptr;
    Py_ssize_t msg_size = 0;
    Py_ssize_t count = 0;
    int durable = 0;
    if (!PyArg_ParseTuple(args, "ssss#n|p:logging_spdlog_file", &filename, &pattern, &name, &msg, &msg_size, &count,
                          &durable))
        return nullptr;
    if (count < 0) {
        PyErr_SetString(PyExc_ValueError, "count must not be negative");
        return nullptr;
    }
    try {
        GilReleased released;
        log_to_file(filename, pattern, name, {msg, static_cast<std::size_t>(msg_size)}, count, durable != 0);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef logging_floor_probes[] = {
    {"logging_call_floor", as_cfunction(call_floor), METH_FASTCALL | METH_KEYWORDS,
     "logging_call_floor(msg, fg_color=-1, bg_color=-1, effect=-1) -> None; parses, then reads the UTF-8 text"},
    {"logging_spdlog_file", spdlog_file, METH_VARARGS,
     "logging_spdlog_file(filename, pattern, name, msg, count, durable=False) -> None; spdlog alone logs msg "
     "count times"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zelto_testing
