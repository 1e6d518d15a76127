/*
 * Defines the Python classes that describe log outputs: each object only holds settings, and
 * nothing here opens a file or writes a record. LogHandler is the root and owns the colour flag,
 * the pattern and the level; derived classes convert their arguments, pass the shared ones up
 * through super().__init__, and then store their own fields. Allocation sets text fields to None
 * before any constructor runs, because unpickling skips the constructor and fills the fields
 * through the property setters. Each class therefore needs matching entries in several places: its
 * struct, constructor, properties, pickle state and layout, restore function and type object.
 */
#include "handler_descriptions.hpp"

#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/module.hpp>
#include <pyext/pickle.hpp>
#include <pyext/ref.hpp>
#include <pyext/repr.hpp>

#include "field_properties.hpp"
#include "levels.hpp"
#include "module_state.hpp"

namespace scribalt::py {

namespace {

using pyext::Ref;

// Used when the pattern argument is omitted. The docstrings of the types below spell out the same
// text, as they do the other defaults, so a change here has to be repeated there.
constexpr const char* default_pattern_text = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v";
// Serves both StdoutHandler's max_level and ConsoleHandler's max_stdout_level.
constexpr std::int32_t default_max_level = info_level;
// One step above default_max_level, so that by default a StdoutHandler ends at INFO where a
// StderrHandler starts at WARN.
constexpr std::int32_t default_stderr_level = warn_level;
// 1024 * 1024.
constexpr std::size_t default_max_size = 1048576;
constexpr std::size_t default_max_files = 3;

// An unchecked cast: the caller must know the object's class. Viewing a FileHandler as a
// LogHandlerObject, as the shared code does, works only while each derived struct begins with its
// parent's fields.
template <class Object>
Object& as(PyObject* self) noexcept
{
    return *reinterpret_cast<Object*>(self);
}

// ---- argument conversion, shared by the constructors ---------------------

bool flag_argument(PyObject* argument, bool fallback) { return argument ? pyext::to_bool(argument) : fallback; }

// Null stands for an argument left out, and only then does the fallback apply; an explicit None is
// not null and goes to the conversion. The number is not tested against the range of levels here.
std::int32_t level_argument(PyObject* argument, std::int32_t fallback)
{
    return argument ? level_value(argument) : fallback;
}

// A negative number raises OverflowError rather than wrapping round to a huge size; zero is
// accepted as it is.
std::size_t size_argument(PyObject* argument, std::size_t fallback)
{
    return argument ? pyext::to_size_t(argument, pyext::IntegerProtocol::int_) : fallback;
}

// For a str parameter that was given: the argument must not be null, which holds for a required
// parameter or after the caller's own test. The Ref keeps the text for the constructor to store or
// pass on.
Ref text_argument(PyObject* argument, const char* parameter)
{
    pyext::check_argument_type(argument, &PyUnicode_Type, parameter);
    return Ref::borrow(argument);
}

// The default is built as a new str, so both branches hand back a reference that the caller can
// move into a field.
Ref pattern_argument(PyObject* argument)
{
    return argument ? text_argument(argument, "pattern") : pyext::require(PyUnicode_FromString(default_pattern_text));
}

// `super(type, self).__init__(*arguments)`, as a Python subclass would
// reach its parent's initialiser.
template <class... Arguments>
void call_parent_init(PyTypeObject* type, PyObject* self, const Arguments&... arguments)
{
    // `type` must be the class whose constructor is running, not Py_TYPE(self). For an instance of
    // a Python subclass, super() on the instance's own class would find this same __init__ again
    // and recurse without end.
    Ref parent = pyext::require(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                             reinterpret_cast<PyObject*>(type), self, nullptr));
    Ref init = pyext::require(PyObject_GetAttrString(parent.get(), "__init__"));
    // The arguments are only lent for the call, so the caller's Refs must outlive it; the null
    // ends the variable argument list. The returned None is dropped, and an exception from the
    // parent leaves through require().
    Ref result = pyext::require(PyObject_CallFunctionObjArgs(init.get(), arguments.get()..., nullptr));
}

// ---- allocation and destruction ------------------------------------------
// An object made without its constructor (as unpickling makes it) has None
// text fields and every other field zero.

PyObject* new_log_handler(PyTypeObject* type, PyObject*, PyObject*) noexcept
{
    // tp_alloc zeroes the memory, which is right for the numbers and flags but not for the text:
    // the property getter takes a new reference to the field without a null test, so None must be
    // in place before anyone can see the object.
    PyObject* self = type->tp_alloc(type, 0);
    if (self)
        as<LogHandlerObject>(self).pattern = Py_NewRef(Py_None);
    // Null if the allocation failed, with the Python error already set.
    return self;
}

// Also the last step of dealloc_file_handler, and inherited by the console types, which own no
// further objects.
void dealloc_log_handler(PyObject* self) noexcept
{
    Py_CLEAR(as<LogHandlerObject>(self).pattern);
    // The free function comes from the object's real type: an instance of a Python subclass may
    // have been allocated differently from a plain LogHandler.
    Py_TYPE(self)->tp_free(self);
}

// Also serves RotatingFileHandler, which inherits it.
PyObject* new_file_handler(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept
{
    // `type` is passed on unchanged, so the parent's function allocates the full size of the
    // derived object and there is room for the filename.
    PyObject* self = new_log_handler(type, args, kwargs);
    if (self)
        as<FileHandlerObject>(self).filename = Py_NewRef(Py_None);
    return self;
}

// The own field goes first, because the parent's function frees the memory; in the other order
// this would touch a freed object.
void dealloc_file_handler(PyObject* self) noexcept
{
    Py_CLEAR(as<FileHandlerObject>(self).filename);
    dealloc_log_handler(self);
}

// ---- constructors --------------------------------------------------------

int init_log_handler(PyObject* self, PyObject* args, PyObject* kwargs)
{
    // The root of the constructor chain: the other constructors end up here through super().
    return pyext::guarded_status([&] {
        static constexpr pyext::Signature<3> signature{"__init__", {"color", "pattern", "level"}, 0};
        // Borrowed pointers, null for each parameter left out. The signature's last number counts
        // the required parameters, none here.
        auto [color, pattern, level] = pyext::parse(signature, args, kwargs);
        const bool color_value = flag_argument(color, true);
        Ref pattern_value = pattern_argument(pattern);
        const std::int32_t level_number = level_argument(level, trace_level);

        // The conversions, which can raise or run Python code, are done by now. A failed second
        // call of __init__ therefore leaves the old settings whole instead of half replaced.
        auto& handler = as<LogHandlerObject>(self);
        handler.color = color_value;
        // Takes over the new reference and lets go of the old text, which is None after a fresh
        // allocation.
        pyext::replace_field(handler.pattern, std::move(pattern_value));
        handler.level = level_number;
    });
}

// StderrHandler and BasicConsoleHandler: only their defaults differ.
template <PyTypeObject& type, bool default_color, std::int32_t default_level>
int init_plain_console_handler(PyObject* self, PyObject* args, PyObject* kwargs)
{
    // `type` is a template parameter because tp_init receives only the instance, whose class may
    // be a Python subclass, while super() needs the class this constructor belongs to.
    return pyext::guarded_status([&] {
        static constexpr pyext::Signature<3> signature{"__init__", {"color", "pattern", "level"}, 0};
        auto [color, pattern, level] = pyext::parse(signature, args, kwargs);
        // Turned back into a Python bool, since the parent is called as a Python method.
        Ref color_value = pyext::from_bool(flag_argument(color, default_color));
        Ref pattern_value = pattern_argument(pattern);
        const std::int32_t level_number = level_argument(level, default_level);
        // The parent gets a Level member, not the bare number. This is where the range is
        // enforced: StderrHandler(level=9) raises ValueError from level_member(), while
        // LogHandler(level=9) stores 9 and raises only when `level` is read.
        call_parent_init(&type, self, color_value, pattern_value, level_member(level_number));
    });
}

int init_stdout_handler(PyObject* self, PyObject* args, PyObject* kwargs)
{
    // max_level is converted along with the rest before the parent runs, so a value that cannot be
    // converted leaves the inherited fields untouched.
    return pyext::guarded_status([&] {
        static constexpr pyext::Signature<4> signature{"__init__", {"color", "pattern", "level", "max_level"}, 0};
        auto [color, pattern, level, max_level] = pyext::parse(signature, args, kwargs);
        Ref color_value = pyext::from_bool(flag_argument(color, false));
        Ref pattern_value = pattern_argument(pattern);
        const std::int32_t level_number = level_argument(level, trace_level);
        const std::int32_t max_level_number = level_argument(max_level, default_max_level);
        call_parent_init(&stdout_handler_type, self, color_value, pattern_value, level_member(level_number));
        // Stored as a plain number, without passing through level_member():
        // StdoutHandler(max_level=9) is built, and reading its max_level raises ValueError.
        as<StdoutHandlerObject>(self).max_level = max_level_number;
    });
}

int init_console_handler(PyObject* self, PyObject* args, PyObject* kwargs)
{
    // There is no `level` parameter here: the third positional argument is max_stdout_level, and
    // min_level, the lower bound, comes after it.
    return pyext::guarded_status([&] {
        static constexpr pyext::Signature<4> signature{
            "__init__", {"color", "pattern", "max_stdout_level", "min_level"}, 0};
        auto [color, pattern, max_stdout_level, min_level] = pyext::parse(signature, args, kwargs);
        Ref color_value = pyext::from_bool(flag_argument(color, true));
        Ref pattern_value = pattern_argument(pattern);
        const std::int32_t max_stdout_number = level_argument(max_stdout_level, default_max_level);
        const std::int32_t min_level_number = level_argument(min_level, trace_level);
        // The split decides the levels; the description's own level stays TRACE.
        call_parent_init(&console_handler_type, self, color_value, pattern_value, level_member(trace_level));
        // Neither bound is compared with the other, so a min_level above max_stdout_level is
        // stored as given.
        auto& handler = as<ConsoleHandlerObject>(self);
        handler.min_level = min_level_number;
        handler.max_stdout_level = max_stdout_number;
    });
}

int init_file_handler(PyObject* self, PyObject* args, PyObject* kwargs)
{
    // The filename is the one required argument and comes first, so the colour is second here
    // although it is first in the parent's constructor.
    return pyext::guarded_status([&] {
        static constexpr pyext::Signature<5> signature{
            "__init__", {"filename", "color", "pattern", "level", "overwrite"}, 1};
        auto [filename, color, pattern, level, overwrite] = pyext::parse(signature, args, kwargs);
        Ref filename_value = text_argument(filename, "filename");
        Ref color_value = pyext::from_bool(flag_argument(color, false));
        Ref pattern_value = pattern_argument(pattern);
        const std::int32_t level_number = level_argument(level, trace_level);
        const bool overwrite_value = flag_argument(overwrite, false);
        // Only the three settings LogHandler knows go up; the filename and the overwrite flag are
        // stored below, once the parent has succeeded.
        call_parent_init(&file_handler_type, self, color_value, pattern_value, level_member(level_number));
        auto& handler = as<FileHandlerObject>(self);
        handler.overwrite = overwrite_value;
        // Last, and by move: the field takes the reference held since the argument was checked and
        // releases the earlier filename.
        pyext::replace_field(handler.filename, std::move(filename_value));
    });
}

int init_rotating_file_handler(PyObject* self, PyObject* args, PyObject* kwargs)
{
    // Goes up two levels: FileHandler's constructor stores the filename and the overwrite flag and
    // itself calls LogHandler's. The five values passed must follow the order of FileHandler's
    // signature, not of this one.
    return pyext::guarded_status([&] {
        static constexpr pyext::Signature<5> signature{
            "__init__", {"filename", "pattern", "level", "max_size", "max_files"}, 1};
        auto [filename, pattern, level, max_size, max_files] = pyext::parse(signature, args, kwargs);
        Ref filename_value = text_argument(filename, "filename");
        Ref pattern_value = pattern_argument(pattern);
        const std::int32_t level_number = level_argument(level, trace_level);
        // Both sizes are converted before the parent runs, so max_size=-1 raises OverflowError
        // with the object unchanged.
        const std::size_t max_size_value = size_argument(max_size, default_max_size);
        const std::size_t max_files_value = size_argument(max_files, default_max_files);
        // Rotating files are never coloured and never truncated at start.
        call_parent_init(&rotating_file_handler_type, self, filename_value, pyext::from_bool(false), pattern_value,
                         level_member(level_number), pyext::from_bool(false));
        // Only the two sizes are left to store; the constructors above have set all the other
        // fields.
        auto& handler = as<RotatingFileHandlerObject>(self);
        handler.max_size = max_size_value;
        handler.max_files = max_files_value;
    });
}

// ---- properties ----------------------------------------------------------

using Color = BoolField<&LogHandlerObject::color>;
using Pattern = TextField<&LogHandlerObject::pattern>;
using Level = LevelField<&LogHandlerObject::level>;
using MaxLevel = LevelField<&StdoutHandlerObject::max_level>;
using MaxStdoutLevel = LevelField<&ConsoleHandlerObject::max_stdout_level>;
using MinLevel = LevelField<&ConsoleHandlerObject::min_level>;
using Filename = TextField<&FileHandlerObject::filename>;
using Overwrite = BoolField<&FileHandlerObject::overwrite>;
using MaxSize = SizeField<&RotatingFileHandlerObject::max_size>;
using MaxFiles = SizeField<&RotatingFileHandlerObject::max_files>;

// Each table lists only what its class adds, as attribute lookup finds the parent's properties by
// inheritance. The empty entry ends the table.
PyGetSetDef log_handler_properties[] = {
    property<Color>("color"), property<Pattern>("pattern"), property<Level>("level"), {}};
PyGetSetDef stdout_handler_properties[] = {property<MaxLevel>("max_level"), {}};
// The inherited `level` stays readable and writable on a ConsoleHandler beside these two.
PyGetSetDef console_handler_properties[] = {
    property<MaxStdoutLevel>("max_stdout_level"), property<MinLevel>("min_level"), {}};
PyGetSetDef file_handler_properties[] = {property<Filename>("filename"), property<Overwrite>("overwrite"), {}};
PyGetSetDef rotating_file_handler_properties[] = {property<MaxSize>("max_size"), property<MaxFiles>("max_files"), {}};

// ---- pickling: fields sorted by name, with the layout tags of that list ----

constexpr pyext::PickledField log_handler_state[] = {pickled<Color>(), pickled<Level>(), pickled_text<Pattern>()};
// Unlike the property tables, a state names the inherited fields too, because each class is
// pickled by its own list alone. The position in the tuple identifies a field: StdoutHandler()
// gives (False, Level.TRACE, Level.INFO, pattern).
constexpr pyext::PickledField stdout_handler_state[] = {pickled<Color>(), pickled<Level>(), pickled<MaxLevel>(),
                                                        pickled_text<Pattern>()};
// ConsoleHandler() gives (True, Level.TRACE, Level.INFO, Level.TRACE, pattern): the second item is
// the unused own level, the fourth is min_level.
constexpr pyext::PickledField console_handler_state[] = {pickled<Color>(), pickled<Level>(), pickled<MaxStdoutLevel>(),
                                                         pickled<MinLevel>(), pickled_text<Pattern>()};
// Sorting puts the filename between the colour and the level, so the parent's state is not a
// prefix of this one.
constexpr pyext::PickledField file_handler_state[] = {pickled<Color>(), pickled_text<Filename>(), pickled<Level>(),
                                                      pickled<Overwrite>(), pickled_text<Pattern>()};
// max_files comes before max_size, the reverse of the constructor. RotatingFileHandler("a.log")
// gives (False, "a.log", Level.TRACE, 3, 1048576, False, pattern).
constexpr pyext::PickledField rotating_file_handler_state[] = {
    pickled<Color>(),   pickled_text<Filename>(), pickled<Level>(),       pickled<MaxFiles>(),
    pickled<MaxSize>(), pickled<Overwrite>(),     pickled_text<Pattern>()};

// Shared by LogHandler, StderrHandler and BasicConsoleHandler, whose field lists are the same.
constexpr std::array<long, 3> log_handler_tags{0xed0a034, 0x898f195, 0xda882a8};
// Must name the fields of log_handler_state in the same order; nothing at compile time compares
// the two.
constexpr const char* log_handler_fields = "color, level, pattern";

// The number of fields is deduced from the array, so it cannot disagree with the state when a
// field is added. The field list and the tags are passed by hand and have to be kept in step.
template <std::size_t N>
constexpr pyext::PickleLayout layout(PyTypeObject& type, const char* restore_name, std::array<long, 3> tags,
                                     const char* field_list, const pyext::PickledField (&state)[N])
{
    return {&type, module_name, restore_name, tags, field_list, state, N, false};
}

constexpr pyext::PickleLayout log_handler_layout =
    layout(log_handler_type, "_unpickle_LogHandler", log_handler_tags, log_handler_fields, log_handler_state);
// The state is LogHandler's, but the type and the restore function are its own; with the parent's
// layout a pickled StderrHandler would name LogHandler's restore function.
constexpr pyext::PickleLayout stderr_handler_layout =
    layout(stderr_handler_type, "_unpickle_StderrHandler", log_handler_tags, log_handler_fields, log_handler_state);
constexpr pyext::PickleLayout basic_console_handler_layout =
    layout(basic_console_handler_type, "_unpickle_BasicConsoleHandler", log_handler_tags, log_handler_fields,
           log_handler_state);
// max_level makes this field list differ from LogHandler's, hence the separate tags.
constexpr pyext::PickleLayout stdout_handler_layout =
    layout(stdout_handler_type, "_unpickle_StdoutHandler", {0xabd6ee, 0x8fb38a4, 0x618cda8},
           "color, level, max_level, pattern", stdout_handler_state);
constexpr pyext::PickleLayout console_handler_layout =
    layout(console_handler_type, "_unpickle_ConsoleHandler", {0x657ea3e, 0x8438060, 0x1815032},
           "color, level, max_stdout_level, min_level, pattern", console_handler_state);
constexpr pyext::PickleLayout file_handler_layout =
    layout(file_handler_type, "_unpickle_FileHandler", {0x6d8a223, 0x70179c, 0x377dbcf},
           "color, filename, level, overwrite, pattern", file_handler_state);
constexpr pyext::PickleLayout rotating_file_handler_layout =
    layout(rotating_file_handler_type, "_unpickle_RotatingFileHandler", {0x2a7620a, 0xc011a13, 0x305a5e5},
           "color, filename, level, max_files, max_size, overwrite, pattern", rotating_file_handler_state);

// Builds one method table for each layout. The layout is a template argument by reference, which
// is possible because the layouts are constants with static storage.
template <const pyext::PickleLayout& layout>
struct PickleMethods {
    // Static, since the type object keeps a pointer to the table. Each class needs its own: an
    // inherited __reduce__ would work from the parent's layout and miss the fields the class adds.
    static inline PyMethodDef table[] = {pyext::reduce_method<layout>(), pyext::setstate_method<layout>(), {}};
};

// One function for each class. Pickles refer to them by name, so renaming one makes data pickled
// earlier unreadable.
PyMethodDef restore_functions[] = {
    pyext::restore_function<log_handler_layout>(),           pyext::restore_function<stdout_handler_layout>(),
    pyext::restore_function<stderr_handler_layout>(),        pyext::restore_function<basic_console_handler_layout>(),
    pyext::restore_function<console_handler_layout>(),       pyext::restore_function<file_handler_layout>(),
    pyext::restore_function<rotating_file_handler_layout>(), {},
};

// Python code may subclass every type here. The types do not take part in cyclic garbage
// collection; a field for arbitrary objects would call for Py_TPFLAGS_HAVE_GC with a tp_traverse
// and a tp_clear.
constexpr unsigned long description_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;

// ---- reprs: the kind (the class), its levels, and its file -----------------
// Each shows what a Logger reads of that kind; the pattern is left out, as
// it is long and rarely the question. StderrHandler and BasicConsoleHandler
// inherit LogHandler's.

PyObject* log_handler_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        const auto& handler = as<LogHandlerObject>(self);
        pyext::Repr repr(self);
        // Works from the stored number, not through the `level` property, which builds a Level
        // member.
        repr.text("level", level_text(handler.level));
        repr.flag("color", handler.color);
        return repr.finish();
    });
}

PyObject* stdout_handler_repr(PyObject* self)
{
    // Written out in full rather than extending the parent's repr, so that max_level stands next
    // to level.
    return pyext::guarded_object([&] {
        const auto& handler = as<StdoutHandlerObject>(self);
        pyext::Repr repr(self);
        repr.text("level", level_text(handler.level));
        repr.text("max_level", level_text(handler.max_level));
        repr.flag("color", handler.color);
        return repr.finish();
    });
}

// Its own `level` is always TRACE and ignored: the split decides.
PyObject* console_handler_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        const auto& handler = as<ConsoleHandlerObject>(self);
        pyext::Repr repr(self);
        repr.text("min_level", level_text(handler.min_level));
        repr.text("max_stdout_level", level_text(handler.max_stdout_level));
        repr.flag("color", handler.color);
        return repr.finish();
    });
}

PyObject* file_handler_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        const auto& handler = as<FileHandlerObject>(self);
        pyext::Repr repr(self);
        // Passed as a Python object, not as C text: it is None in an object made without its
        // constructor.
        repr.object("filename", handler.filename);
        repr.text("level", level_text(handler.level));
        // The overwrite flag takes the place that the colour flag has in the console reprs.
        repr.flag("overwrite", handler.overwrite);
        return repr.finish();
    });
}

PyObject* rotating_file_handler_repr(PyObject* self)
{
    // Leaves out the overwrite flag that FileHandler shows, since this class's constructor passes
    // False for it.
    return pyext::guarded_object([&] {
        const auto& handler = as<RotatingFileHandlerObject>(self);
        pyext::Repr repr(self);
        repr.object("filename", handler.filename);
        repr.text("level", level_text(handler.level));
        repr.number("max_size", handler.max_size);
        repr.number("max_files", handler.max_files);
        return repr.finish();
    });
}

}  // namespace

// ---- the types -----------------------------------------------------------

PyTypeObject log_handler_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.scribalt.scribalt.LogHandler",
    .tp_basicsize = sizeof(LogHandlerObject),
    .tp_dealloc = dealloc_log_handler,
    .tp_repr = log_handler_repr,
    .tp_flags = description_flags,
    .tp_doc = "LogHandler(bool color=True, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
              "Level level=Level.TRACE)",
    .tp_methods = PickleMethods<log_handler_layout>::table,
    .tp_getset = log_handler_properties,
    .tp_init = init_log_handler,
    .tp_new = new_log_handler,
};

// Without tp_new and tp_dealloc the type inherits LogHandler's when it is readied. That is enough
// because max_level is a plain number; tp_basicsize has to be the larger struct's, or there would
// be no room for it.
PyTypeObject stdout_handler_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.scribalt.scribalt.StdoutHandler",
    .tp_basicsize = sizeof(StdoutHandlerObject),
    .tp_repr = stdout_handler_repr,
    .tp_flags = description_flags,
    .tp_doc = "StdoutHandler(bool color=False, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
              "Level level=Level.TRACE, Level max_level=Level.INFO)",
    .tp_methods = PickleMethods<stdout_handler_layout>::table,
    .tp_getset = stdout_handler_properties,
    .tp_base = &log_handler_type,
    .tp_init = init_stdout_handler,
};

// Adds no fields, so it keeps LogHandler's struct size, properties and repr. What is its own is
// the constructor's defaults and the pickling.
PyTypeObject stderr_handler_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.scribalt.scribalt.StderrHandler",
    .tp_basicsize = sizeof(LogHandlerObject),
    .tp_flags = description_flags,
    .tp_doc = "StderrHandler(bool color=False, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
              "Level level=Level.WARN)",
    .tp_methods = PickleMethods<stderr_handler_layout>::table,
    .tp_base = &log_handler_type,
    .tp_init = init_plain_console_handler<stderr_handler_type, false, default_stderr_level>,
};

// Differs from LogHandler in its default colour: BasicConsoleHandler() has it off, LogHandler()
// has it on.
PyTypeObject basic_console_handler_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.scribalt.scribalt.BasicConsoleHandler",
    .tp_basicsize = sizeof(LogHandlerObject),
    .tp_flags = description_flags,
    .tp_doc = "BasicConsoleHandler(bool color=False, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
              "Level level=Level.TRACE)",
    .tp_methods = PickleMethods<basic_console_handler_layout>::table,
    .tp_base = &log_handler_type,
    .tp_init = init_plain_console_handler<basic_console_handler_type, false, trace_level>,
};

// tp_init is replaced along with the docstring, as the parameters differ from LogHandler's: two
// bounds in place of one level.
PyTypeObject console_handler_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.scribalt.scribalt.ConsoleHandler",
    .tp_basicsize = sizeof(ConsoleHandlerObject),
    .tp_repr = console_handler_repr,
    .tp_flags = description_flags,
    .tp_doc = "ConsoleHandler(bool color=True, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
              "Level max_stdout_level=Level.INFO, Level min_level=Level.TRACE)",
    .tp_methods = PickleMethods<console_handler_layout>::table,
    .tp_getset = console_handler_properties,
    .tp_base = &log_handler_type,
    .tp_init = init_console_handler,
};

// Needs its own tp_new and tp_dealloc, because the filename is a second owned reference that must
// start as None and be released at the end.
PyTypeObject file_handler_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.scribalt.scribalt.FileHandler",
    .tp_basicsize = sizeof(FileHandlerObject),
    .tp_dealloc = dealloc_file_handler,
    .tp_repr = file_handler_repr,
    .tp_flags = description_flags,
    .tp_doc = "FileHandler(str filename, bool color=False, "
              "str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', Level level=Level.TRACE, "
              "bool overwrite=False)",
    .tp_methods = PickleMethods<file_handler_layout>::table,
    .tp_getset = file_handler_properties,
    .tp_base = &log_handler_type,
    .tp_init = init_file_handler,
    .tp_new = new_file_handler,
};

// Inherits tp_new and tp_dealloc from FileHandler, as the two sizes own nothing. An instance is
// also a FileHandler, so code that tells the kinds apart with isinstance must test for this class
// first.
PyTypeObject rotating_file_handler_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.scribalt.scribalt.RotatingFileHandler",
    .tp_basicsize = sizeof(RotatingFileHandlerObject),
    .tp_repr = rotating_file_handler_repr,
    .tp_flags = description_flags,
    .tp_doc = "RotatingFileHandler(str filename, str pattern='[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v', "
              "Level level=Level.TRACE, size_t max_size=1048576, size_t max_files=3)",
    .tp_methods = PickleMethods<rotating_file_handler_layout>::table,
    .tp_getset = rotating_file_handler_properties,
    .tp_base = &file_handler_type,
    .tp_init = init_rotating_file_handler,
};

void add_handler_descriptions(PyObject* module)
{
    // Bases stand before the classes derived from them. A new description class has to be added
    // here and to restore_functions, or it could not be unpickled.
    for (PyTypeObject* type :
         {&log_handler_type, &stdout_handler_type, &stderr_handler_type, &basic_console_handler_type,
          &console_handler_type, &file_handler_type, &rotating_file_handler_type})
        pyext::add_type(module, type);
    pyext::require_status(PyModule_AddFunctions(module, restore_functions));
}

}  // namespace scribalt::py
