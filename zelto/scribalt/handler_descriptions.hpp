// Handler descriptions: passive records of how one sink of a logger is to be
// set up. A Logger reads them once, through Python attribute access, while it
// is built.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace scribalt::py {

struct LogHandlerObject {
    PyObject_HEAD
    bool color;
    PyObject* pattern;  // str or None
    std::int32_t level;
};

struct StdoutHandlerObject : LogHandlerObject {
    std::int32_t max_level;
};

struct ConsoleHandlerObject : LogHandlerObject {
    std::int32_t max_stdout_level;
    std::int32_t min_level;
};

struct FileHandlerObject : LogHandlerObject {
    PyObject* filename;  // str or None
    bool overwrite;
};

struct RotatingFileHandlerObject : FileHandlerObject {
    std::size_t max_size;
    std::size_t max_files;
};

// StderrHandler and BasicConsoleHandler add no fields to LogHandler.
extern PyTypeObject log_handler_type;
extern PyTypeObject stdout_handler_type;
extern PyTypeObject stderr_handler_type;
extern PyTypeObject basic_console_handler_type;
extern PyTypeObject console_handler_type;
extern PyTypeObject file_handler_type;
extern PyTypeObject rotating_file_handler_type;

// Adds the seven classes and their `_unpickle_<Class>` functions.
void add_handler_descriptions(PyObject* module);

}  // namespace scribalt::py
