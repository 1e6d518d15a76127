#include "standard_classes.hpp"

#include <array>
#include <span>

#include <pyext/error.hpp>
#include <pyext/lookup.hpp>

#include "logging_handler.hpp"
#include "standard_globals.hpp"

namespace scribalt::py {

namespace {

using pyext::Ref;

// A method the standard path calls, and the logging function it must find
// (null: LoggingHandler.emit as the module defines it).
struct ExpectedMethod {
    const char* name;
    const char* qualname;
};

struct ClassRule {
    std::span<const ExpectedMethod> methods;
    std::span<const char* const> data;            // read from the instance dict
    bool truth_tested;                            // `while c:` tests the logger's truth
    bool (*keeps_more)(PyTypeObject*) = nullptr;  // what the class must keep besides
};

constexpr ExpectedMethod origin_logger_methods[] = {
    {"isEnabledFor", "Logger.isEnabledFor"}, {"_log", "Logger._log"},     {"findCaller", "Logger.findCaller"},
    {"makeRecord", "Logger.makeRecord"},     {"handle", "Logger.handle"}, {"callHandlers", "Logger.callHandlers"},
    {"filter", "Filterer.filter"},
};
constexpr const char* origin_logger_data[] = {"disabled", "_cache",    "name",  "filters",
                                              "handlers", "propagate", "parent"};
constexpr const char* parent_logger_data[] = {"handlers", "propagate", "parent"};

// handle() and what it calls: handles_as_logging_does().
constexpr ExpectedMethod logging_handler_methods[] = {{"format", "Handler.format"}, {"emit", nullptr}};
constexpr const char* logging_handler_data[] = {"level", "filters", "formatter", "logger", "lock"};

constexpr ExpectedMethod null_handler_methods[] = {{"handle", "NullHandler.handle"}};
constexpr const char* level_data[] = {"level"};

constexpr ExpectedMethod log_record_methods[] = {
    {"__init__", "LogRecord.__init__"},
    {"getMessage", "LogRecord.getMessage"},
};

// In the order of StandardClass.
constexpr std::array<ClassRule, 6> rules{{
    {origin_logger_methods, origin_logger_data, true},
    {{}, parent_logger_data, true},
    {logging_handler_methods, logging_handler_data, false, handles_as_logging_does},
    {null_handler_methods, level_data, false},
    {{}, level_data, false},
    {log_record_methods, {}, false},
}};

PyObject* logging_handler_emit = nullptr;  // kept for the process

// The last classes looked at for a rule, each with its answer at one
// version of its dicts.
class Answers {
public:
    // Null when the class was not looked at in its present state.
    const bool* find(PyTypeObject* type) const noexcept
    {
        if (!has_version_tag(type))
            return nullptr;
        for (const Entry& entry : entries_) {
            if (entry.type == type && entry.version == type->tp_version_tag)
                return &entry.keeps;
        }
        return nullptr;
    }

    void remember(PyTypeObject* type, bool keeps) noexcept
    {
        if (!has_version_tag(type))
            return;
        entries_[next_] = {type, type->tp_version_tag, keeps};
        next_ = (next_ + 1) % entries_.size();
    }

    void forget() noexcept { entries_ = {}; }

private:
    static bool has_version_tag(PyTypeObject* type) noexcept { return type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG; }

    // A type freed and another made at its address gets a new version tag.
    struct Entry {
        PyTypeObject* type = nullptr;
        unsigned int version = 0;
        bool keeps = false;
    };
    std::array<Entry, 4> entries_{};
    std::size_t next_ = 0;
};

std::array<Answers, rules.size()> answers;  // touched with the GIL held

// Gives `type` a version tag if a change took it away, so that the answer
// can be kept. The interpreter gives one at the next attribute lookup; 3.12
// can be asked for one directly.
void ensure_version_tag(PyTypeObject* type)
{
    if (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)
        return;
#if PY_VERSION_HEX >= 0x030C0000
    PyUnstable_Type_AssignVersionTag(type);
#else
    // type.mro is found on the metatype, after a lookup in `type` itself,
    // which gives the tag; no Python code runs for a plain metatype.
    if (Py_IS_TYPE(type, &PyType_Type)) {
        if (PyObject* mro = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "mro"))
            Py_DECREF(mro);
        else
            PyErr_Clear();
    }
#endif
}

bool is_data_descriptor(PyObject* attribute) noexcept { return attribute && Py_TYPE(attribute)->tp_descr_set; }

bool tests_truth(PyTypeObject* type) noexcept
{
    return (type->tp_as_number && type->tp_as_number->nb_bool)
        || (type->tp_as_mapping && type->tp_as_mapping->mp_length)
        || (type->tp_as_sequence && type->tp_as_sequence->sq_length);
}

bool keeps(const ClassRule& rule, PyTypeObject* type)
{
    if (type->tp_getattro != PyObject_GenericGetAttr || (rule.truth_tested && tests_truth(type)))
        return false;
    for (const ExpectedMethod& method : rule.methods) {
        Ref found = pyext::lookup_in_type(type, pyext::require(PyUnicode_InternFromString(method.name)).get());
        const bool expected =
            method.qualname ? is_logging_function(found.get(), method.qualname) : found.get() == logging_handler_emit;
        if (!expected)
            return false;
    }
    for (const char* name : rule.data) {
        if (is_data_descriptor(
                pyext::lookup_in_type(type, pyext::require(PyUnicode_InternFromString(name)).get()).get()))
            return false;
    }
    return !rule.keeps_more || rule.keeps_more(type);
}

}  // namespace

bool is_standard_class(StandardClass kind, PyTypeObject* type)
{
    Answers& known = answers[static_cast<std::size_t>(kind)];
    if (const bool* answer = known.find(type))
        return *answer;
    ensure_version_tag(type);
    const bool kept = keeps(rules[static_cast<std::size_t>(kind)], type);
    known.remember(type, kept);
    return kept;
}

void forget_standard_classes() noexcept
{
    for (Answers& known : answers)
        known.forget();
}

void remember_logging_handler_emit(PyObject* emit) { Py_XSETREF(logging_handler_emit, Py_NewRef(emit)); }

}  // namespace scribalt::py
