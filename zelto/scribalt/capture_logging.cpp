/*
 * Connects the standard logging package's root logger to zelto through a LoggingHandler for the
 * requested target. A call converts its arguments, then under the logging lock sets the level if
 * one was given, looks for a handler already serving that target, and creates and attaches one
 * only when the search finds none. Taking off the other handlers comes last. The handler list is
 * read from the root logger on each call and nothing is remembered here, so a handler that Python
 * code has removed is not found again and a new one is made.
 */
#include "capture_logging.hpp"

#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/ref.hpp>

#include "handler_base.hpp"
#include "logging_handler.hpp"
#include "module_state.hpp"

namespace scribalt::py {

namespace {

using pyext::Ref;

Ref call_method(PyObject* object, const char* name, PyObject* argument)
{
    return pyext::require(PyObject_CallMethod(object, name, "O", argument));
}

// The root logger's LoggingHandler that writes to `target`, if it has one.
Ref find_capture(PyObject* root, PyObject* target)
{
    // The loop runs over a fresh list: the instance check, the attribute read and the comparison
    // can all run Python code, which might change `root.handlers` meanwhile. The copy also keeps
    // each item alive.
    Ref handlers = pyext::require(PySequence_List(pyext::require(PyObject_GetAttrString(root, "handlers")).get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); ++i) {
        PyObject* handler = PyList_GET_ITEM(handlers.get(), i);
        if (!pyext::require_status(PyObject_IsInstance(handler, logging_handler_class())))
            continue;
        Ref logger = pyext::require(PyObject_GetAttrString(handler, "logger"));
        // Compares by equality, so two separate str objects that both read "app" count as the same
        // target. The first match wins.
        if (pyext::require_status(PyObject_RichCompareBool(logger.get(), target, Py_EQ)))
            return Ref::borrow(handler);
    }
    return {};
}

// Takes every other handler off the root logger, without closing it.
void remove_other_handlers(PyObject* root, PyObject* kept)
{
    // Iterates over a copy because removeHandler shrinks the real list. With handlers [A, B],
    // removing A from the live list would move B to index 0 while the loop went on to index 1, and
    // B would stay attached.
    Ref handlers = pyext::require(PySequence_List(pyext::require(PyObject_GetAttrString(root, "handlers")).get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); ++i) {
        PyObject* handler = PyList_GET_ITEM(handlers.get(), i);
        // Tested by identity, so a second LoggingHandler with an equal target is taken off too.
        if (handler != kept)
            call_method(root, "removeHandler", handler);
    }
}

PyObject* capture_logging(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<3> signature{"capture_logging", {"logger", "level", "replace"}, 0, 1};
        const auto [logger, level, replace] = pyext::parse(signature, args, nargs, kwnames);
        pyext::check_argument_type(logger, &PyUnicode_Type, "logger");
        PyObject* const target = logger ? logger : Py_None;
        // Converted before the lock is taken and the root logger is touched, so a failing
        // conversion changes nothing.
        const bool replace_others = replace && pyext::to_bool(replace);

        Ref root = pyext::require(PyObject_CallMethod(module_global("py_logging").get(), "getLogger", nullptr));
        // One check-then-add at a time, and none of addHandler's and
        // removeHandler's changes in between.
        const LoggingLock locked;
        if (level && level != Py_None)
            call_method(root.get(), "setLevel", level);  // first: a bad level leaves everything as it was
        Ref handler = find_capture(root.get(), target);
        if (!handler) {
            handler = pyext::require(PyObject_CallOneArg(logging_handler_class(), target));
            call_method(root.get(), "addHandler", handler.get());
        }
        // Last, so that a failure to build or add the handler leaves the existing ones attached.
        // It applies equally when the handler was found rather than created.
        if (replace_others)
            remove_other_handlers(root.get(), handler.get());
        return handler;
    });
}

PyMethodDef functions[] = {
    {"capture_logging", pyext::as_cfunction(capture_logging), METH_FASTCALL | METH_KEYWORDS,
     "capture_logging(logger=None, *, level=None, replace=False) -> LoggingHandler\n\n"
     "Routes the records that reach the standard logging package's root logger into the zelto Logger named "
     "`logger` (the process default when None), beside the program's own configuration: adds one LoggingHandler "
     "for `logger` to the root logger, or returns the one already there. The root logger's other handlers and its "
     "level stay as they are, unless `level` sets the level or `replace` takes the other handlers off (without "
     "closing them). logging.getLogger().removeHandler(handler) undoes it."},
    {},
};

}  // namespace

void add_capture_logging(PyObject* module) { pyext::require_status(PyModule_AddFunctions(module, functions)); }

}  // namespace scribalt::py
