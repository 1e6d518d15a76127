// The C API toolkit, driven from an embedded interpreter.
#include <gtest/gtest.h>

#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/gil.hpp>
#include <pyext/interpreter_gate.hpp>
#include <pyext/override.hpp>
#include <pyext/ref.hpp>
#include <pyext/repr.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

using pyext::Ref;

namespace {

// Exercises the pyext helpers against a real interpreter that is started before the first test and
// finalised after the last. Helpers turn outcomes into plain strings: a body runs under
// guarded_status, the exception it leaves pending is taken and formatted, and the test compares
// the text, so an exception left over from one check does not reach the next. Python values come
// from evaluating small expressions or running statements in a fresh namespace. The gate tests use
// threads and atomics instead, and the last test finalises an interpreter in a child process,
// since the other tests share this one.
class Interpreter : public ::testing::Environment {
public:
    // The 0 leaves Python's signal handlers uninstalled, so Ctrl-C still ends the test program in
    // the usual way.
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override { Py_FinalizeEx(); }
};
// Registered while statics are initialised, before the tests run; googletest takes ownership of
// the object and deletes it, so nothing here may.
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// The pending exception as "TypeName: message"; clears it.
std::string take_error()
{
    // Taking the exception clears the indicator, which matters for the PyObject_Str call below: it
    // must not run with an exception pending.
    Ref value = pyext::take_exception();
    std::string text = value ? Py_TYPE(value.get())->tp_name : "<none>";
    if (value) {
        Ref message = Ref::steal(PyObject_Str(value.get()));
        text += ": ";
        text += PyUnicode_AsUTF8(message.get());
    }
    return text;
}

template <class Body>
std::string error_of(Body&& body)
{
    int status = pyext::guarded_status(body);
    EXPECT_EQ(status, -1);
    return take_error();
}

// Evaluates one expression and returns a new reference, or a null Ref with the exception still
// pending. Builtins are put in the globals by hand so that names such as `type` resolve.
Ref eval(const char* expression)
{
    Ref globals = Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    return Ref::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
}

}  // namespace

TEST(ExceptionTranslation, EachNativeKindBecomesItsPythonType)
{
    // Derives straight from std::exception, so it matches none of the more specific kinds and
    // shows the fallback for standard exceptions.
    struct Custom : std::exception {
        const char* what() const noexcept override { return "custom"; }
    };
    EXPECT_EQ(error_of([] { throw std::bad_alloc(); }), "MemoryError: std::bad_alloc");
    EXPECT_EQ(error_of([] { throw std::bad_cast(); }), "TypeError: std::bad_cast");
    EXPECT_EQ(error_of([] { throw std::bad_typeid(); }), "TypeError: std::bad_typeid");
    EXPECT_EQ(error_of([] { throw std::domain_error("d"); }), "ValueError: d");
    EXPECT_EQ(error_of([] { throw std::invalid_argument("i"); }), "ValueError: i");
    // The library appends its own error-code text after "io:", which differs between
    // implementations, so the comparison stops after the first 12 characters.
    EXPECT_EQ(error_of([] { throw std::ios_base::failure("io"); }).substr(0, 12), "OSError: io:");
    EXPECT_EQ(error_of([] { throw std::out_of_range("o"); }), "IndexError: o");
    EXPECT_EQ(error_of([] { throw std::overflow_error("v"); }), "OverflowError: v");
    // range_error, like overflow_error and underflow_error, derives from runtime_error, so a
    // translation that tested for the base first would report RuntimeError here.
    EXPECT_EQ(error_of([] { throw std::range_error("r"); }), "ArithmeticError: r");
    EXPECT_EQ(error_of([] { throw std::underflow_error("u"); }), "ArithmeticError: u");
    EXPECT_EQ(error_of([] { throw std::runtime_error("rt"); }), "RuntimeError: rt");
    EXPECT_EQ(error_of([] { throw Custom(); }), "RuntimeError: custom");
    EXPECT_EQ(error_of([] { throw 42; }), "RuntimeError: Unknown exception");
}

TEST(ExceptionTranslation, APendingPythonErrorWins)
{
    // The C++ exception's type and text are both dropped in favour of the KeyError. The quotes in
    // the expected text come from KeyError itself, whose str() is the repr of its single argument.
    EXPECT_EQ(error_of([] {
                  PyErr_SetString(PyExc_KeyError, "already");
                  throw std::invalid_argument("ignored");
              }),
              "KeyError: 'already'");
    // PyLong_FromString returns null with a ValueError set; require() must leave the body by
    // throwing while keeping that error. The 10 characters compared are just the type name, as the
    // message is Python's own.
    EXPECT_EQ(error_of([] { pyext::require(PyLong_FromString("x", nullptr, 10)); }).substr(0, 10), "ValueError");
}

namespace {

// Three parameters of which the first is required: the trailing 1 is the minimum that the "at
// least 1" messages report, and the array length 3 is the maximum.
constexpr pyext::Signature<3> signature{"info", {"msg", "fg_color", "effect"}, 1};

std::string parse_error(const char* call)
{
    // `call` is "(args), {kwargs}" evaluated to a tuple and a dict.
    Ref pair = eval(call);
    EXPECT_TRUE(pair) << call;
    // Borrowed from `pair`, which therefore has to outlive the parse below.
    PyObject* args = PyTuple_GET_ITEM(pair.get(), 0);
    PyObject* kwargs = PyTuple_GET_ITEM(pair.get(), 1);
    return error_of([&] { pyext::parse(signature, args, kwargs); });
}

}  // namespace

TEST(ArgumentParsing, CountAndKeywordErrorsUseTheUsualMessages)
{
    EXPECT_EQ(parse_error("((), {})"), "TypeError: info() takes at least 1 positional argument (0 given)");
    EXPECT_EQ(parse_error("((1, 2, 3, 4), {})"), "TypeError: info() takes at most 3 positional arguments (4 given)");
    // A keyword was given, yet the message still counts positional arguments: `msg` is missing, so
    // the count of 0 is what gets reported.
    EXPECT_EQ(parse_error("((), {'fg_color': 1})"), "TypeError: info() takes at least 1 positional argument (0 given)");
    EXPECT_EQ(parse_error("(('m',), {'colour': 1})"), "TypeError: info() got an unexpected keyword argument 'colour'");
    EXPECT_EQ(parse_error("(('m',), {'msg': 'x'})"),
              "TypeError: info() got multiple values for keyword argument 'msg'");

    // With the minimum equal to the maximum, the wording changes from "at least" to "exactly". The
    // call also passes null for kwargs, which must be accepted as no keywords.
    constexpr pyext::Signature<1> exact{"close", {"how"}, 1};
    Ref none = Ref::steal(PyTuple_New(0));
    EXPECT_EQ(error_of([&] { pyext::parse(exact, none.get(), nullptr); }),
              "TypeError: close() takes exactly 1 positional argument (0 given)");
}

TEST(ArgumentParsing, BindsPositionalAndKeywordArgumentsInOrder)
{
    Ref pair = eval("(('m',), {'effect': 7})");
    auto [msg, fg_color, effect] =
        pyext::parse(signature, PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1));
    EXPECT_STREQ(PyUnicode_AsUTF8(msg), "m");
    // An optional argument that was not given comes back as null, not None, so callers must test
    // for it before use.
    EXPECT_EQ(fg_color, nullptr);
    EXPECT_EQ(PyLong_AsLong(effect), 7);

    // The vectorcall form: keyword values follow the positional ones.
    Ref m = eval("'m'"), seven = eval("7"), names = eval("('effect',)");
    // The count passed below is 1, covering positional values alone; vector[1] belongs to
    // names[0], 'effect', and so must land in slot 2 of the signature, leaving slot 1 null.
    PyObject* vector[] = {m.get(), seven.get()};
    auto parsed = pyext::parse(signature, vector, 1, names.get());
    EXPECT_EQ(parsed[0], m.get());
    EXPECT_EQ(parsed[1], nullptr);
    EXPECT_EQ(parsed[2], seven.get());
}

TEST(Conversions, MessagesNameTheNativeType)
{
    // The temporary Ref from eval() lives until the end of the full expression, so the object
    // stays alive throughout the conversion.
    EXPECT_EQ(error_of([] { pyext::to_size_t(eval("-1").get()); }),
              "OverflowError: can't convert negative value to size_t");
    // One more than the largest 64-bit size_t, so the check presumes a 64-bit platform.
    EXPECT_EQ(error_of([] { pyext::to_size_t(eval("2**64").get()); }),
              "OverflowError: value too large to convert to size_t");
    EXPECT_EQ(error_of([] { pyext::to_uint16(eval("65536").get()); }),
              "OverflowError: value too large to convert to uint16_t");
    EXPECT_EQ(error_of([] { pyext::to_uint16(eval("-1").get()); }),
              "OverflowError: can't convert negative value to uint16_t");
    EXPECT_EQ(error_of([] { pyext::to_int32(eval("2**31").get()); }),
              "OverflowError: value too large to convert to int");
    EXPECT_EQ(error_of([] { pyext::to_int32(eval("1.5").get()); }),
              "TypeError: 'float' object cannot be interpreted as an integer");
    // int('3') works in Python, but the int_ protocol still refuses a str; what it adds over the
    // default is numbers such as floats.
    EXPECT_EQ(error_of([] { pyext::to_int32(eval("'3'").get(), pyext::IntegerProtocol::int_); }),
              "TypeError: an integer is required");
    EXPECT_EQ(error_of([] { pyext::check_argument_type(eval("b''").get(), &PyUnicode_Type, "msg"); }),
              "TypeError: Argument 'msg' has incorrect type (expected str, got bytes)");
    EXPECT_EQ(error_of([] { pyext::check_value_type(eval("3").get(), &PyUnicode_Type); }),
              "TypeError: Expected str, got int");
}

TEST(Conversions, AcceptTheirRanges)
{
    // Python reads this as -(2**31), which is -2147483648, the lowest value an int32 holds.
    EXPECT_EQ(pyext::to_int32(eval("-2**31").get()), INT32_MIN);
    // The int_ protocol goes through float's conversion, which truncates towards zero: 2.9 gives
    // 2, where the default protocol raises TypeError for a float.
    EXPECT_EQ(pyext::to_int32(eval("2.9").get(), pyext::IntegerProtocol::int_), 2);
    EXPECT_EQ(pyext::to_size_t(eval("2**64-1").get()), SIZE_MAX);
    EXPECT_EQ(pyext::to_uint16(eval("65535").get()), 65535);
    // Truth is Python's own: a list holding a zero is still non-empty.
    EXPECT_TRUE(pyext::to_bool(eval("[0]").get()));
    EXPECT_FALSE(pyext::to_bool(eval("''").get()));
}

namespace {

// The text of a finished repr.
std::string text_of(pyext::Repr& repr)
{
    // The UTF-8 buffer belongs to the string object, so it is copied into the returned std::string
    // before `text` lets go of it.
    Ref text = repr.finish();
    return PyUnicode_AsUTF8(text.get());
}

}  // namespace

TEST(Repr, NamesTheClassThenAStateAndPairs)
{
    Ref number = eval("3+4j");
    Ref name = eval("'it\\'s \\u00e9'");
    pyext::Repr repr(number.get());
    // text() values appear bare, whereas object() below uses the value's repr: the name contains
    // an apostrophe, so Python picks double quotes. SIZE_MAX must print unsigned as
    // 18446744073709551615, not as -1.
    repr.word("open").text("level", "Level.INFO").flag("on", true).number("low", -1).number("high", SIZE_MAX);
    repr.object("name", name.get()).attributes(number.get(), {"real", "imag"});
    EXPECT_EQ(text_of(repr),
              "<complex open level=Level.INFO on=True low=-1 high=18446744073709551615 name=\"it's \u00e9\" "
              "real=3.0 imag=4.0>");
}

TEST(Repr, ShowsTheQualifiedNameOfAPythonClass)
{
    // Setting __qualname__ in the class body leaves __name__ as 'Inner', so the two names differ:
    // the repr shows the qualified one, while Python's AttributeError below uses the short one.
    Ref instance = eval("type('Inner', (), {'__qualname__': 'Outer.Inner'})()");
    pyext::Repr repr(instance.get());
    EXPECT_EQ(text_of(repr), "<Outer.Inner>");
    EXPECT_EQ(error_of([&] { pyext::Repr(instance.get()).attributes(instance.get(), {"missing"}); }),
              "AttributeError: 'Inner' object has no attribute 'missing'");
}

namespace {

// Runs statements in a fresh namespace and returns it.
Ref run(const char* statements)
{
    Ref globals = Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    Ref ignored = Ref::steal(PyRun_String(statements, Py_file_input, globals.get(), globals.get()));
    // take_error() is evaluated when the check fails and not otherwise, so it reports and clears
    // the statements' exception.
    EXPECT_TRUE(ignored) << take_error();
    return globals;
}

// What the cache finds for `namespace[instance].append`, by the name of the
// override ("<none>" for the native method).
std::string found(pyext::OverrideCache& cache, PyObject* namespace_, const char* instance, PyObject* name,
                  PyCFunction native)
{
    PyObject* self = PyDict_GetItemString(namespace_, instance);
    Ref override;
    const int status = pyext::guarded_status([&] { override = cache.find(self, name, native); });
    if (status < 0)
        return take_error();
    // A null result without an error means that the native method is still in force.
    if (!override)
        return "<none>";
    Ref text = Ref::steal(PyObject_GetAttrString(override.get(), "__name__"));
    return PyUnicode_AsUTF8(text.get());
}

}  // namespace

// list.append stands for a native method: the cache must see every way in
// which Python code can make `self.append` something else.
TEST(Override, TheCacheFollowsTheClassAndTheInstance)
{
    // A builtin method object, from which the C function pointer is read; that pointer is what
    // identifies the native method to the cache.
    Ref bound = eval("[].append");
    const PyCFunction native = PyCFunction_GET_FUNCTION(bound.get());
    Ref name = Ref::steal(PyUnicode_InternFromString("append"));
    // L adds no append of its own, so its instances begin with the native one; unlike plain lists,
    // they have a __dict__ and can take an attribute.
    Ref scope = run("class L(list): pass\n"
                    "plain, a, b = [], L(), L()\n"
                    "def replaced(self, item): pass\n"
                    "def shadow(item): pass\n");
    pyext::OverrideCache cache;
    EXPECT_EQ(found(cache, scope.get(), "plain", name.get(), native), "<none>");
    EXPECT_EQ(found(cache, scope.get(), "a", name.get(), native), "<none>");
    EXPECT_EQ(found(cache, scope.get(), "b", name.get(), native), "<none>");  // from the cache

    PyObject* instance_b = PyDict_GetItemString(scope.get(), "b");
    PyObject* shadow = PyDict_GetItemString(scope.get(), "shadow");
    // list.append is a non-data descriptor, so an instance attribute wins over it. The class has
    // not changed, so an answer remembered for L alone would now be wrong for `b`, while `a` must
    // keep the native method.
    ASSERT_EQ(PyObject_SetAttrString(instance_b, "append", shadow), 0);
    EXPECT_EQ(found(cache, scope.get(), "b", name.get(), native), "shadow");
    EXPECT_EQ(found(cache, scope.get(), "a", name.get(), native), "<none>");

    PyObject* type_l = PyDict_GetItemString(scope.get(), "L");
    ASSERT_EQ(PyObject_SetAttrString(type_l, "append", PyDict_GetItemString(scope.get(), "replaced")), 0);
    EXPECT_EQ(found(cache, scope.get(), "a", name.get(), native), "replaced");

    // Another instance's bound method is an override too.
    Ref other = Ref::steal(PyObject_GetAttrString(PyDict_GetItemString(scope.get(), "plain"), "append"));
    // A builtin method does not bind again when looked up through a class, so a.append is now this
    // very object, still tied to `plain`. Its C function equals `native`, so comparing function
    // pointers alone would miss it: the object it is bound to counts too.
    ASSERT_EQ(PyObject_SetAttrString(type_l, "append", other.get()), 0);
    EXPECT_EQ(found(cache, scope.get(), "a", name.get(), native), "append");
    EXPECT_EQ(pyext::find_override(PyDict_GetItemString(scope.get(), "a"), "append", native).get(), other.get());
}

// The race the gate closes: a thread inside Python code (here, taking the
// GIL and then running with it) while the interpreter goes on to finalise.
TEST(InterpreterGate, ClosingWaitsUntilEveryThreadInsideHasLeftThenNoneMayEnter)
{
    pyext::InterpreterGate gate;
    std::atomic<bool> entered{false}, left{false};
    std::thread late([&] {
        EXPECT_TRUE(gate.enter([&] { entered = true; }));
        // Leaves time for close() to be called while this thread is inside; if it returned without
        // waiting, `left` would still be false at the check.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.leave([&] { left = true; });
    });
    while (!entered)
        std::this_thread::yield();
    gate.close();
    EXPECT_TRUE(left);
    EXPECT_FALSE(gate.enter([] { ADD_FAILURE() << "entered a closed gate"; }));
    late.join();
}

TEST(InterpreterGate, NothingEntersOnceClosingHasReturned)
{
    pyext::InterpreterGate gate;
    std::atomic<bool> closed{false}, stop{false};
    std::atomic<unsigned> entries{0}, late_entries{0}, inside_after_close{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                // A refused thread keeps trying until `stop`, so attempts go on after the gate has
                // closed.
                if (!gate.enter([&] {
                        ++entries;
                        if (closed)
                            ++late_entries;
                    }))
                    continue;
                // `closed` is set after close() has returned, so reading true between enter and
                // leave means that a thread was inside too late.
                if (closed)
                    ++inside_after_close;
                gate.leave([] {});
            }
        });
    // Waits until the threads are busily entering and leaving, so that close() meets real traffic.
    while (entries < 1000)
        std::this_thread::yield();
    gate.close();
    closed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(late_entries, 0u);
    EXPECT_EQ(inside_after_close, 0u);
}

// A forked child has one thread: the parent's threads inside are forgotten,
// or the child's exit would wait for them for ever.
TEST(InterpreterGate, AForkedChildForgetsTheThreadsInside)
{
    pyext::InterpreterGate gate;
    ASSERT_TRUE(gate.enter([] {}));  // the parent's thread, gone in the child
    // Stands in for the child's side of a fork without forking. The entry above has no matching
    // leave, so close() would otherwise block.
    gate.forget_threads_after_fork();
    gate.close();
    EXPECT_FALSE(gate.enter([] {}));
}

TEST(InterpreterGate, AtexitClosesIt)
{
    pyext::InterpreterGate gate;
    ASSERT_NO_THROW(gate.close_at_exit());
    ASSERT_TRUE(gate.enter([] {}));
    // Must come before the exit functions run: closing waits for threads inside, and this thread
    // would be waiting for itself.
    gate.leave([] {});
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    // Runs the registered exit functions now and drops them, without finalising the interpreter
    // that later tests need; none is then left to refer to this local gate.
    Ref ran = Ref::steal(PyObject_CallMethod(atexit.get(), "_run_exitfuncs", nullptr));
    ASSERT_TRUE(ran) << take_error();
    EXPECT_FALSE(gate.enter([] {}));
}

// A thread that waits without the GIL while the interpreter finalises is
// ended as soon as it takes the GIL back, even after Py_FinalizeEx() has
// returned; what it unwinds through must leave its objects alone then (a
// tuple's deallocation asks for the thread state, which it no longer has).
TEST(ThreadsEndedByFinalization, LeaveTheirObjectsAloneAfterTheInterpreterHasGone)
{
    // The order is the test: the main thread gives up the GIL so that the other can take it, waits
    // until that one has released it, finalises, and only then wakes it. `released` is declared
    // after `owned`, so it is destroyed first and tries to take the GIL back; `owned` is unwound
    // after that. Status 0 is reached if join() returns; a crash on the way gives another one.
    // _Exit skips static destructors and exit handlers.
    EXPECT_EXIT(
        {
            std::atomic<bool> waiting{false};
            std::atomic<bool> woken{false};
            PyThreadState* main_thread = PyEval_SaveThread();
            std::thread ended([&] {
                // A thread started from C++ has no Python thread state; this makes one and takes
                // the GIL, which creating the tuple requires.
                PyGILState_Ensure();
                Ref owned = Ref::steal(PyTuple_Pack(1, Py_None));  // freed by the last reference
                const pyext::WithoutGil released;
                waiting = true;
                while (!woken)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            while (!waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            PyEval_RestoreThread(main_thread);
            Py_FinalizeEx();
            woken = true;
            ended.join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
