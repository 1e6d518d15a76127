// zelto_native_logger: a third-party module that logs from its own native
// thread into zelto's loggers, through the public header zelto/scribalt.hpp.
//
// log_from_thread(messages, name=None) writes each str of `messages` at
// info level to zelto's logger `name` (by default the process default
// logger) from a new native thread, and returns once that thread has
// finished. Only the lookup needs the GIL; the thread logs without it, into
// the same sinks as Python's records.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include <zelto/scribalt.hpp>

namespace {

zelto::ScribaltApi loggers;  // zelto's logger lookups, filled once at import

// The texts of a list of str, copied while the GIL is held.
bool copy_texts(PyObject* list, std::vector<std::string>& texts)
{
    if (!PyList_Check(list)) {
        PyErr_Format(PyExc_TypeError, "messages must be a list of str, not %.200s", Py_TYPE(list)->tp_name);
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(list, i), &size);
        if (!text)
            return false;
        texts.emplace_back(text, static_cast<std::size_t>(size));
    }
    return true;
}

// The logger of that name (a str), or the process default for null.
std::shared_ptr<spdlog::logger> find_logger(PyObject* name)
{
    zelto::LoggerLookupArgs by_name{1, name, 0};
    // A reference to a per-thread slot, valid until this thread's next
    // lookup: copied here.
    std::shared_ptr<spdlog::logger> logger = loggers.get_logger_ptr(name ? &by_name : nullptr);
    if (!logger && !PyErr_Occurred())
        PyErr_SetString(PyExc_LookupError, "zelto has no logger to write to");
    return PyErr_Occurred() ? nullptr : logger;
}

PyObject* log_from_thread(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"messages", "name", nullptr};
    PyObject* messages = nullptr;
    PyObject* name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|U:log_from_thread", const_cast<char**>(keywords), &messages,
                                     &name))
        return nullptr;
    std::vector<std::string> texts;
    if (!copy_texts(messages, texts))
        return nullptr;
    std::shared_ptr<spdlog::logger> logger = find_logger(name);
    if (!logger)
        return nullptr;

    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        std::thread writer([&logger, &texts] {
            for (const std::string& text : texts)
                logger->info("{}", text);
        });
        writer.join();
    } catch (...) {
        failure = std::current_exception();  // the thread could not start
    }
    Py_END_ALLOW_THREADS
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            return PyErr_Format(PyExc_RuntimeError, "cannot start a thread: %s", error.what());
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef module_functions[] = {
    {"log_from_thread", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(log_from_thread)),
     METH_VARARGS | METH_KEYWORDS,
     "log_from_thread(messages, name=None)\n\n"
     "Writes each str of `messages` at info level to zelto's logger `name` (default: the process\n"
     "default) from a new native thread, and returns when that thread has finished."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "zelto_native_logger",
    .m_doc = "Logging from a native thread through zelto's loggers (an example).",
    .m_size = -1,
    .m_methods = module_functions,
};

}  // namespace

PyMODINIT_FUNC PyInit_zelto_native_logger()
{
    if (zelto::import_scribalt(loggers) < 0)
        return nullptr;
    return PyModule_Create(&module_definition);
}
