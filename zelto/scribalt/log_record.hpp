// Reading a record of the standard logging package: a logging.LogRecord, or
// anything with its attributes (logging.makeLogRecord() rebuilds records
// that other processes pickled without their exc_info).
//
// Attributes are read by interned names, and the parts of logging.Formatter
// that make a record's text are mirrored here so that a handler without a
// Formatter writes what the default one would, without running Python code
// for it.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include <pyext/ref.hpp>
#include <spdlog/common.h>

#include "levels.hpp"
#include "percent_format.hpp"

namespace scribalt::py {

// The attribute names the handlers read, interned once at import.
struct RecordNames {
    PyObject* name;
    PyObject* msg;
    PyObject* args;
    PyObject* levelno;
    PyObject* created;
    PyObject* thread;
    PyObject* pathname;
    PyObject* lineno;
    PyObject* funcName;
    PyObject* exc_info;
    PyObject* exc_text;
    PyObject* stack_info;
    PyObject* getMessage;
};

extern RecordNames record_names;

// Interns record_names and remembers logging.LogRecord and its getMessage
// (at import).
void prepare_record_reading();

// The text of a record's message in UTF-8. LogRecord.getMessage()'s text
// (str(msg), then `% args` when args is true) is made straight into UTF-8
// when percent_format.hpp can make it, by str.__mod__ otherwise.
class MessageText {
public:
    // str(message), for a message made elsewhere (getMessage() of a record's
    // own, a Formatter's text).
    explicit MessageText(pyext::Ref message);

    // LogRecord.getMessage() for `msg` and `args` (the record's).
    static MessageText of(PyObject* msg, PyObject* args);

    // The same for `message`, which is str(msg) already.
    static MessageText formatted(pyext::Ref message, PyObject* args);

    // The UTF-8 form (strict errors), valid while this lives.
    std::string_view utf8() const;

private:
    MessageText() = default;

    pyext::Ref text_;     // the str; empty when made here
    FormattedText made_;  // the UTF-8 made here
};

// The attributes of one record. A logging.LogRecord keeps them in its
// instance dict, which is read directly; any other record (a subclass may
// define properties) is read through getattr.
class LogRecordView {
public:
    explicit LogRecordView(PyObject* record);

    PyObject* record() const noexcept { return record_; }

    // `record.<name>`.
    pyext::Ref get(PyObject* name) const;

    // record.getMessage(). When the record's class keeps LogRecord's own
    // method, its two lines (str(msg), then `% args` when args is not empty)
    // run here instead of in a Python frame.
    pyext::Ref message() const;

    // The text of str(record.getMessage()), made as message() makes it.
    MessageText message_text() const;

    // The traceback as logging.Formatter shows it: record.exc_text when it is
    // set (the record was rendered before, perhaps in another process),
    // otherwise record.exc_info, when true, rendered by the module's
    // `traceback.format_exception`; an empty Ref when the record has neither.
    // The record is not changed: other handlers render it as they would have.
    pyext::Ref traceback() const;

    // str(record.stack_info) when it is true; an empty Ref otherwise.
    pyext::Ref stack() const;

    // Whether record.getMessage() is LogRecord's own, found without running
    // Python code (a record of LogRecord's class, which it keeps).
    bool keeps_standard_get_message() const;

private:
    PyObject* record_;
    pyext::Ref dict_;  // the instance dict of a logging.LogRecord; empty for other records
};

// The UTF-8 form of a str (cached inside it; strict errors), as a view.
std::string_view utf8_bytes(PyObject* text);

// The text of a record: its message, then its traceback and its stack, each
// after a newline unless the text before ends in one (as logging.Formatter
// joins them). The message is borrowed (its owner outlives this); only a
// text with sections is copied.
class RecordText {
public:
    explicit RecordText(std::string_view message) noexcept : text_(message) {}

    // Appends `section`, less a newline it ends in.
    void append_section(std::string_view section);

    // The text up to its first NUL byte: the part that the sinks receive.
    std::string_view plain() const noexcept { return text_.substr(0, text_.find('\0')); }

private:
    std::string_view text_;
    std::string composed_;
};

// A text field of a record (name, pathname, funcName) in UTF-8 for as long
// as this lives: a str's own UTF-8 form, or str(value) for anything else.
// Text that has no UTF-8 form (a lone surrogate, such as an undecodable file
// name) is shown with backslash escapes rather than lose the record.
class RecordTextField {
public:
    RecordTextField() noexcept = default;  // the empty text
    explicit RecordTextField(pyext::Ref value);

    const char* c_str() const noexcept { return data_; }
    std::string_view view() const noexcept { return {data_, size_}; }

private:
    pyext::Ref owner_;  // the str, or bytes holding an escaped form
    const char* data_ = "";
    std::size_t size_ = 0;
};

// record.created, seconds since the epoch, as a time point; ValueError when
// it is not finite or lies beyond what the clock can show.
spdlog::log_clock::time_point record_time(PyObject* created);

// record.thread (threading.get_ident()); 0 when it is None.
std::size_t record_thread(PyObject* thread);

// record.lineno; 0 when it is None.
int record_line(PyObject* lineno);

// "".join(traceback.format_exception(*exc_info)), with the module's
// `traceback`: a record's exc_info as LogRecordView::traceback() renders it.
pyext::Ref formatted_exception(PyObject* exc_info);

// The level a record of the logging package maps to, by its levelno (any
// integer, or a float) against the package's constants: 50 and above critical, 40 error,
// 30 warn, 20 info, 10 debug, anything lower trace.
LevelNumber standard_level(PyObject* levelno);

}  // namespace scribalt::py
