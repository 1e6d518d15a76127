// Instance layouts of Logger and DefaultLogger. Both start with the head
// that zelto/scribalt.hpp publishes (object header, method table pointer).
#pragma once

#include <Python.h>

#include <memory>

#include <pyext/repr.hpp>
#include <scribalt/scribalt.hpp>
#include <zelto/scribalt.hpp>

namespace scribalt::py {

struct LoggerInstance {
    zelto::LoggerObject head;
    LoggerFactory factory;                       // the builder, kept with the sinks it made
    SpdLogger spd_logger;                        // what the level methods write through
    std::shared_ptr<spdlog::logger> logger_ptr;  // the result of build()
};

// DefaultLogger has no fields of its own.
using DefaultLoggerInstance = zelto::DefaultLoggerObject;

inline LoggerInstance& logger_instance(PyObject* self) noexcept { return *reinterpret_cast<LoggerInstance*>(self); }

extern PyTypeObject logger_type;
extern PyTypeObject default_logger_type;

// A repr's view of a spdlog logger: `<key>='name' level=Level.X`.
void describe_spdlog_logger(pyext::Repr& repr, const char* key, const spdlog::logger& logger);

// Each adds its class and publishes its native method table.
void add_logger(PyObject* module);
void add_default_logger(PyObject* module);

}  // namespace scribalt::py
