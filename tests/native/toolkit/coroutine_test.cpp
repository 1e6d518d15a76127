// Native coroutines and coroutine methods, driven from an embedded interpreter:
// by hand through send/throw/close, and by asyncio.
#include <gtest/gtest.h>

#include <pyext/args.hpp>
#include <pyext/coroutine.hpp>
#include <pyext/coroutine_method.hpp>
#include <pyext/error.hpp>
#include <pyext/ref.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

using pyext::Coroutine;
using pyext::Ref;

namespace {

// Appends `text` to the list `log`, leaving any pending exception as it was.
void append(PyObject* log, const char* text) noexcept
{
    // The pending error is set aside first because recording calls this between catching a
    // PythonError and rethrowing it, and UnwindNote calls it while a frame unwinds. In both places
    // the error must still be pending afterwards.
    pyext::SavedError pending;
    Ref item = Ref::steal(PyUnicode_FromString(text));
    // A failure is dropped because this function is noexcept and returns nothing. A lost entry
    // still shows, since the tests compare the whole log.
    if (!item || PyList_Append(log, item.get()) < 0)
        PyErr_Clear();
}

// Notes in `log` when the frame holding it is destroyed.
class UnwindNote {
public:
    explicit UnwindNote(PyObject* log) noexcept : log_(log) {}
    // A copy would write "unwound" a second time when it was destroyed.
    UnwindNote(const UnwindNote&) = delete;
    UnwindNote& operator=(const UnwindNote&) = delete;
    // append lets no exception out, so this can run while another exception is unwinding the
    // frame.
    ~UnwindNote() { append(log_, "unwound"); }

private:
    PyObject* log_;  // borrowed from the body's parameter, which outlives its locals
};

// The bodies of Probe's coroutine methods.

Coroutine wait(Ref, Ref awaitable) { co_return co_await pyext::await(std::move(awaitable)); }

// Awaits each argument in turn; the list of results is held across the awaits.
Coroutine wait_all(Ref, Ref awaitables)
{
    // Held rather than a plain Ref, so that the garbage collector sees the list while the body is
    // suspended. The test on held locals looks for ['first'] among the coroutine's referents.
    pyext::Held results = co_await pyext::hold();
    results = pyext::require(PyList_New(0));
    // With no arguments the tuple is empty, the loop is skipped and the result is an empty list.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(awaitables.get()); ++i) {
        // PyTuple_GET_ITEM lends its reference, so Ref::borrow makes an owned one for the await to
        // consume. The tuple keeps its own.
        Ref result = co_await pyext::await(Ref::borrow(PyTuple_GET_ITEM(awaitables.get(), i)));
        // PyList_Append takes a reference of its own, so result can let go of its own at the end
        // of each round.
        pyext::require_status(PyList_Append(results.get(), result.get()));
    }
    co_return std::move(results);
}

// The awaited result, or the exception raised where the body awaited it.
Coroutine catching(Ref, Ref awaitable)
{
    // The await is inside the try so that one handler serves both an awaitable that fails and an
    // exception that throw() raises at the suspended await.
    try {
        co_return co_await pyext::await(std::move(awaitable));
    } catch (const pyext::PythonError&) {
        // Taking the exception also clears the pending error, which must not be set when the body
        // returns normally. The caller gets the exception object as StopIteration.value.
        co_return pyext::take_exception();
    }
}

// Notes its life in `log`: "started", the exception that reached its await,
// "resumed", and "unwound" when its frame goes.
Coroutine recording(Ref, Ref awaitable, Ref log)
{
    // Declared outside the try, so its destructor runs after the handler below has written its
    // entry. That gives the order the close test expects: "started", "GeneratorExit", "unwound".
    UnwindNote note(log.get());
    // Reached only once the body runs. Closing a fresh coroutine, or throwing into it, leaves the
    // log empty.
    append(log.get(), "started");
    try {
        Ref value = co_await pyext::await(std::move(awaitable));
        append(log.get(), "resumed");
        co_return value;
    } catch (const pyext::PythonError&) {
        // The error is still pending here, so PyErr_Occurred gives its type, borrowed. For a
        // built-in exception the name has no module prefix, for example "GeneratorExit".
        append(log.get(), PyExceptionClass_Name(PyErr_Occurred()));
        // Rethrowing lets the exception leave the body with the Python error still set. close()
        // relies on this: it returns None once GeneratorExit has come out.
        throw;
    }
}

// Swallows the exception of its first await and awaits again.
Coroutine stubborn(Ref, Ref awaitable)
{
    try {
        // Awaits a copy because the same awaitable is needed again after the handler; moving it
        // here would leave nothing for the second await.
        co_await pyext::await(awaitable.copy());
    } catch (const pyext::PythonError&) {
        // Catching the C++ exception does not clear the Python error, which must be gone before
        // the body awaits again.
        PyErr_Clear();
    }
    // Steps makes a new generator on each __await__, so Steps(1) yields 0 a second time here. When
    // close() caused the first exception, that extra yield is what makes it raise "coroutine
    // ignored GeneratorExit".
    co_return co_await pyext::await(std::move(awaitable));
}

// Ends with the error that `kind` names, or returns `kind`.
Coroutine failing(Ref, Ref kind)
{
    // The view points into the UTF-8 buffer cached inside the string object, so kind has to stay
    // in place until the comparisons are done. It is moved only in the final co_return.
    const std::string_view which = PyUnicode_AsUTF8(kind.get());
    if (which == "python")
        pyext::raise_message(PyExc_ValueError, "from python");
    // A plain C++ exception with no Python error behind it; the caller sees std::out_of_range as
    // IndexError with the same text.
    if (which == "native")
        throw std::out_of_range("from native");
    // A StopIteration leaving a coroutine would look like a normal return, so the caller gets a
    // RuntimeError with this one as its __cause__.
    if (which == "stop")
        pyext::raise_message(PyExc_StopIteration, "from body");
    // Hands back the very object passed in; the native-code test compares the pointers.
    co_return std::move(kind);
}

// The two leading underscores of its Python name are the point: the method must be reachable as
// _Probe__hidden, as private names in a Python class body are.
Coroutine hidden(Ref) { co_return pyext::require(PyUnicode_FromString("hidden")); }

// These descriptions are constexpr because they serve as template arguments of coroutine_factory
// below. Their first member is the name shown in argument errors, as in "wait() takes exactly 1
// positional argument (0 given)".
constexpr pyext::Signature<1> wait_parameters{"wait", {"awaitable"}, 1};
// Takes any number of positional arguments, including none, and refuses keywords. The body
// receives them as one tuple.
constexpr pyext::PositionalArguments wait_all_parameters{"wait_all"};
constexpr pyext::Signature<1> catching_parameters{"catching", {"awaitable"}, 1};
constexpr pyext::Signature<2> recording_parameters{"recording", {"awaitable", "log"}, 2};
constexpr pyext::Signature<1> stubborn_parameters{"stubborn", {"awaitable"}, 1};
constexpr pyext::Signature<1> failing_parameters{"failing", {"kind"}, 1};
constexpr pyext::Signature<0> hidden_parameters{"__hidden", {}, 0};

// Each entry gives the method's name, its docstring and its factory. The docstring appears whole
// as __doc__, signature line included, and a null one becomes None. Interpreter::SetUp adds the
// table to probe_type.
const pyext::CoroutineMethodDef probe_coroutines[] = {
    {"wait", "Probe.wait(self, awaitable)", pyext::coroutine_factory<wait_parameters, wait>},
    {"wait_all", "Probe.wait_all(self, *awaitables)", pyext::coroutine_factory<wait_all_parameters, wait_all>},
    {"catching", "Probe.catching(self, awaitable)", pyext::coroutine_factory<catching_parameters, catching>},
    {"recording", "Probe.recording(self, awaitable, log)", pyext::coroutine_factory<recording_parameters, recording>},
    {"stubborn", "Probe.stubborn(self, awaitable)", pyext::coroutine_factory<stubborn_parameters, stubborn>},
    {"failing", "Probe.failing(self, kind)", pyext::coroutine_factory<failing_parameters, failing>},
    {"__hidden", nullptr, pyext::coroutine_factory<hidden_parameters, hidden>},
};

// A small class with a __dict__, so that tests can build cycles through it.
struct ProbeObject {
    // Must come first: the slot functions below cast between PyObject* and ProbeObject*.
    PyObject_HEAD
    PyObject* dict;
    // Head of the list of weak references to this object, found through tp_weaklistoffset. It
    // starts out null because generic allocation zeroes the object, and it lets the cycle test
    // watch a Probe die without keeping it alive.
    PyObject* weakrefs;
};

// Reports only the dict, the one strong reference the object stores itself. The weak reference
// list is left out because it owns nothing. Py_VISIT skips a null dict and returns early if the
// visitor gives a nonzero result.
int probe_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    Py_VISIT(reinterpret_cast<ProbeObject*>(self)->dict);
    return 0;
}

int probe_clear(PyObject* self) noexcept
{
    // Py_CLEAR sets the field to null before dropping the reference, since destroying the dict can
    // run Python code that comes back to this object.
    Py_CLEAR(reinterpret_cast<ProbeObject*>(self)->dict);
    return 0;
}

void probe_dealloc(PyObject* self) noexcept
{
    // Untracked before anything is torn down, so that a collection started by the steps below
    // cannot traverse a half-destroyed object.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the object is still intact, before its dict goes.
    if (reinterpret_cast<ProbeObject*>(self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    probe_clear(self);
    // Freed through the actual type's slot, because Probe can be subclassed and the instance may
    // be a Derived.
    Py_TYPE(self)->tp_free(self);
}

// A static type that PyType_Ready completes. Py_TPFLAGS_HAVE_GC goes with the traverse and clear
// slots and lets cycles through the dict be collected, while Py_TPFLAGS_BASETYPE allows the
// Derived class of the argument test. tp_new is set explicitly because a static type based
// directly on object does not inherit it, and Probe() would then fail.
PyTypeObject probe_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "coroutine_test.Probe",
    .tp_basicsize = sizeof(ProbeObject),
    .tp_dealloc = probe_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = probe_traverse,
    .tp_clear = probe_clear,
    .tp_weaklistoffset = offsetof(ProbeObject, weakrefs),
    .tp_dictoffset = offsetof(ProbeObject, dict),
    .tp_new = PyType_GenericNew,
};

// Python helpers every test can use.
constexpr const char* prelude = R"(
import asyncio, collections.abc, gc, inspect, types, warnings, weakref

class Steps:
    """Yields 0, 1, ..., n-1; returns the values sent in."""
    def __init__(self, n):
        self.n = n
    def __await__(self):
        sent = []
        for i in range(self.n):
            sent.append((yield i))
        return sent

class Value:
    """Finishes at once with `value`."""
    def __init__(self, value):
        self.value = value
    def __await__(self):
        return self.value
        yield

class Catcher:
    """Yields once; returns the name of an exception thrown into it."""
    def __await__(self):
        try:
            yield 'waiting'
        except BaseException as e:
            return 'caught ' + type(e).__name__

class Watched:
    """Yields once; notes in `log` the exception that ends it."""
    def __init__(self, log):
        self.log = log
    def __await__(self):
        try:
            yield 'waiting'
        except BaseException as e:
            self.log.append('awaitable got ' + type(e).__name__)
            raise

class Ticker:
    """An iterator without throw() or close()."""
    def __iter__(self):
        return self
    def __next__(self):
        return 'tick'

class NoThrow:
    def __await__(self):
        return Ticker()

def finish(coroutine, value=None):
    """Sends `value`, which must end the coroutine; returns its result."""
    try:
        coroutine.send(value)
    except StopIteration as stop:
        return stop.value
    raise AssertionError('the coroutine did not finish')

def raises(exception_type, message, function, *args, **kwargs):
    """Calls function; it must raise exception_type with `message` (unless None)."""
    try:
        function(*args, **kwargs)
    except exception_type as e:
        assert message is None or str(e) == message, repr(str(e))
        return e
    raise AssertionError(exception_type.__name__ + ' not raised')

probe = Probe()
)";

class Interpreter : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The 0 keeps Python from installing its signal handlers in the test process.
        Py_InitializeEx(0);
        // The assertions here are fatal on purpose: when an environment's SetUp fails that way,
        // GoogleTest does not go on to run the tests.
        ASSERT_EQ(PyType_Ready(&probe_type), 0);
        // Has to follow PyType_Ready, since a static type has no dictionary for its attributes
        // before that. guarded_status is expected to give 0 when the lambda succeeds.
        ASSERT_EQ(pyext::guarded_status([] { pyext::add_coroutine_methods(&probe_type, probe_coroutines); }), 0);
    }
    void TearDown() override { Py_FinalizeEx(); }
};
// Initializing this variable registers the environment before main starts, in time for
// RUN_ALL_TESTS. GoogleTest owns and deletes the object; the pointer is not used again.
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// The pending exception with its traceback, as Python prints it; clears it.
std::string formatted_exception()
{
    // Taken first, because the calls below must not run with an error pending.
    Ref exception = pyext::take_exception();
    Ref traceback = Ref::steal(PyException_GetTraceback(exception.get()));
    Ref module = Ref::steal(PyImport_ImportModule("traceback"));
    // The three-argument form of format_exception returns a list of strings. An exception without
    // a traceback needs None in its place, as a null argument would not do.
    Ref lines = Ref::steal(PyObject_CallMethod(module.get(), "format_exception", "OOO", Py_TYPE(exception.get()),
                                               exception.get(), traceback ? traceback.get() : Py_None));
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    // A failed call above leaves lines null, which is carried into text, so the single check below
    // covers both steps.
    Ref text = Ref::steal(lines ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
    if (!text) {
        // Clears the secondary error so that it cannot leak into the next test. The fallback text
        // is not empty, so the test still fails.
        PyErr_Clear();
        return "<unprintable exception>";
    }
    // The characters belong to text, but the returned std::string copies them before text is
    // destroyed.
    return PyUnicode_AsUTF8(text.get());
}

// Runs Python statements in a fresh namespace holding Probe and the prelude;
// returns "" or the exception they raised.
std::string run(const char* code)
{
    // A new dict per call keeps names such as c, log and loop from passing between tests. Imported
    // modules are still shared, so a script that changes one has to undo it.
    Ref globals = Ref::steal(PyDict_New());
    // Code run in a bare dict gets its built-in functions from this entry. PyEval_GetBuiltins
    // lends its reference, and the dict takes its own.
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals.get(), "Probe", reinterpret_cast<PyObject*>(&probe_type));
    // The prelude runs first in the same namespace, so the script finds its helpers and the
    // ready-made probe. If the prelude fails, its error is returned and the script is not run.
    for (const char* source : {prelude, code}) {
        // One dict serves as both globals and locals, as in a module. With separate ones,
        // functions defined by a script could not see its other top-level names.
        if (!Ref::steal(PyRun_String(source, Py_file_input, globals.get(), globals.get())))
            return formatted_exception();
    }
    return "";
}

}  // namespace

// Steps(2) yields 0 and 1 and collects what is sent back: next(c) sends None, then 'b' ends it,
// giving [None, 'b']. Once finished, send and throw refuse to run, while close does nothing.
TEST(NativeCoroutine, FollowsTheCoroutineProtocol)
{
    EXPECT_EQ(run(R"(
c = probe.wait(Steps(2))
assert c.send(None) == 0
assert next(c) == 1
assert finish(c, 'b') == [None, 'b']
raises(RuntimeError, 'cannot reuse already awaited coroutine', c.send, None)
raises(RuntimeError, 'cannot reuse already awaited coroutine', c.throw, KeyError)
assert c.close() is None

stop = raises(StopIteration, '5', next, probe.wait(Value(5)))
assert stop.value == 5

c = probe.wait(Steps(1))
assert c.__await__() is c
raises(TypeError, "can't send non-None value to a just-started coroutine", c.send, 1)
c.close()
)"),
              "");
}

// finish sends exactly once and fails if that send yields, so a single suspension anywhere in the
// three awaitables would break this test.
TEST(NativeCoroutine, AwaitablesThatFinishAtOnceNeverSuspendTheBody)
{
    EXPECT_EQ(run(R"(
async def at_once():
    return 3
assert finish(probe.wait_all(Value(1), probe.wait(Value(2)), at_once())) == [1, 2, 3]
)"),
              "");
}

// Reenter runs while the body of outer is still on the stack, so its send must be refused. The
// trailing yield makes __await__ a generator; it is reached only if the send was wrongly accepted,
// and finish would then fail.
TEST(NativeCoroutine, RefusesToRunWhileRunning)
{
    EXPECT_EQ(run(R"(
class Reenter:
    def __await__(self):
        try:
            outer.send(None)
        except ValueError as e:
            return str(e)
        yield
outer = probe.wait(Reenter())
assert finish(outer) == 'coroutine already executing'
)"),
              "");
}

// The loop covers throw() with an instance, a class, a class and value, and the full triple.
// Resilient answers with another yield, so throw() returns 'second' and the coroutine stays
// suspended. The asyncio future raises the exception again itself, and it then arrives at the
// co_await in catching.
TEST(NativeCoroutine, ThrowGoesToTheAwaitedIteratorInEachForm)
{
    EXPECT_EQ(run(R"(
for arguments in [(KeyError('k'),), (KeyError,), (KeyError, 'k'), (KeyError, KeyError('k'), None)]:
    c = probe.wait(Catcher())
    assert c.send(None) == 'waiting'
    stop = raises(StopIteration, None, c.throw, *arguments)
    assert stop.value == 'caught KeyError', (arguments, stop.value)

class Resilient:
    def __await__(self):
        try:
            yield 'first'
        except KeyError:
            yield 'second'
        return 'done'
c = probe.wait(Resilient())
assert c.send(None) == 'first'
assert c.throw(KeyError) == 'second'
assert finish(c) == 'done'

loop = asyncio.new_event_loop()
future = loop.create_future()
c = probe.catching(future)
assert c.send(None) is future
stop = raises(StopIteration, None, c.throw, KeyError('into the future'))
assert isinstance(stop.value, KeyError) and stop.value.args == ('into the future',)
loop.close()
)"),
              "");
}

// Ticker has no throw(), so the exception must appear at the co_await itself, as the same object.
// In the last case the body has not started: throw() ends the coroutine without entering it, which
// is why the log stays empty.
TEST(NativeCoroutine, ThrowRaisesAtTheAwaitWhenTheIteratorCannotTakeIt)
{
    EXPECT_EQ(run(R"(
try:
    raise KeyError('direct')
except KeyError as e:
    error = e
c = probe.catching(NoThrow())
assert c.send(None) == 'tick'
stop = raises(StopIteration, None, c.throw, KeyError, error, error.__traceback__)
assert stop.value is error

c = probe.wait(NoThrow())
c.send(None)
raises(KeyError, "'escapes'", c.throw, KeyError('escapes'))
raises(RuntimeError, 'cannot reuse already awaited coroutine', c.send, None)

log = []
c = probe.recording(Steps(1), log)
raises(KeyError, "'early'", c.throw, KeyError('early'))
assert log == [], log
raises(RuntimeError, 'cannot reuse already awaited coroutine', c.send, None)
)"),
              "");
}

// Bad arguments must be rejected before the body is touched. After four refusals the first yield
// of Steps(1) is still waiting, so the next send delivers 'still here' and ends the coroutine.
TEST(NativeCoroutine, ThrowChecksItsArgumentsAndStaysSuspended)
{
    EXPECT_EQ(run(R"(
c = probe.wait(Steps(1))
c.send(None)
raises(TypeError, 'exceptions must be classes or instances deriving from BaseException, not int', c.throw, 1)
raises(TypeError, 'instance exception may not have a separate value', c.throw, KeyError('a'), 'b')
raises(TypeError, 'throw() third argument must be a traceback object', c.throw, KeyError, None, 1)
raises(TypeError, 'throw() takes at least 1 positional argument (0 given)', c.throw)
assert finish(c, 'still here') == ['still here']
)"),
              "");
}

// asyncio.sleep(0) yields None once, so fails_later raises only when finish resumes it. Together
// with fails_at_once this covers a failure after a suspension and one before any.
TEST(NativeCoroutine, ExceptionsEndTheBodyUnlessItCatchesThem)
{
    EXPECT_EQ(run(R"(
raises(ValueError, 'from python', finish, probe.failing('python'))
raises(IndexError, 'from native', finish, probe.failing('native'))
error = raises(RuntimeError, 'coroutine raised StopIteration', finish, probe.failing('stop'))
assert isinstance(error.__cause__, StopIteration) and error.__cause__.args == ('from body',)
assert finish(probe.failing('nothing')) == 'nothing'

async def fails_later():
    await asyncio.sleep(0)
    raise KeyError('later')
c = probe.catching(fails_later())
assert c.send(None) is None
error = finish(c)
assert isinstance(error, KeyError) and error.args == ('later',)

async def fails_at_once():
    raise KeyError('at once')
assert finish(probe.catching(fails_at_once())).args == ('at once',)
)"),
              "");
}

// The first message is taken from a Python coroutine awaiting None in the same interpreter, so the
// native text is held to what that interpreter really says. inner is closed by hand because it is
// never awaited and would otherwise warn.
TEST(NativeCoroutine, AwaitAcceptsWhatPythonAcceptsWithItsMessages)
{
    EXPECT_EQ(run(R"(
async def python_await(awaitable):
    return await awaitable
python_error = raises(TypeError, None, finish, python_await(None))
raises(TypeError, str(python_error), finish, probe.wait(None))
assert str(python_error) == "object NoneType can't be used in 'await' expression"

async def coroutine():
    pass
inner = coroutine()
class ReturnsCoroutine:
    def __await__(self):
        return inner
raises(TypeError, '__await__() returned a coroutine', finish, probe.wait(ReturnsCoroutine()))
inner.close()

class ReturnsInt:
    def __await__(self):
        return 1
raises(TypeError, "__await__() returned non-iterator of type 'int'", finish, probe.wait(ReturnsInt()))

@types.coroutine
def generator_based():
    yield 'legacy'
    return 'done'
c = probe.wait(generator_based())
assert c.send(None) == 'legacy'
assert finish(c) == 'done'
)"),
              "");
}

// Goes through a coroutine that has not started, one that is suspended, one that has finished and
// one that refuses to stop. For the suspended one the log fixes the order: the awaitable gets
// GeneratorExit first, then the body, and then the frame goes. The refusing one counts as finished
// even though close() raised.
TEST(NativeCoroutine, CloseFinishesTheCoroutineInEveryState)
{
    EXPECT_EQ(run(R"(
log = []
c = probe.recording(Watched(log), log)
assert c.close() is None
assert log == [], log
raises(RuntimeError, 'cannot reuse already awaited coroutine', c.send, None)

c = probe.recording(Watched(log), log)
assert c.send(None) == 'waiting'
assert c.close() is None
assert log == ['started', 'awaitable got GeneratorExit', 'GeneratorExit', 'unwound'], log
assert c.close() is None
raises(RuntimeError, 'cannot reuse already awaited coroutine', c.send, None)

log.clear()
c = probe.recording(Value(1), log)
assert finish(c) == 1
assert log == ['started', 'resumed', 'unwound'], log
assert c.close() is None

c = probe.stubborn(Steps(1))
c.send(None)
raises(RuntimeError, 'coroutine ignored GeneratorExit', c.close)
raises(RuntimeError, 'cannot reuse already awaited coroutine', c.send, None)
)"),
              "");
}

// del drops the last reference, so the coroutine is closed on the spot, in the same order as by
// close(). The discarded probe.wait(None) gives only the warning: None is not rejected, because
// the body that would await it never runs.
TEST(NativeCoroutine, DroppingAnUnfinishedCoroutineClosesItOrWarns)
{
    EXPECT_EQ(run(R"(
log = []
c = probe.recording(Watched(log), log)
c.send(None)
del c
assert log == ['started', 'awaitable got GeneratorExit', 'GeneratorExit', 'unwound'], log

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter('always')
    probe.wait(None)
assert [str(w.message) for w in caught] == ["coroutine 'Probe.wait' was never awaited"], caught
assert caught[0].category is RuntimeWarning
)"),
              "");
}

// The sleep in resolve and the use of call_soon make the results arrive on a later pass of the
// loop, so the native coroutine has to suspend and be woken.
TEST(NativeCoroutine, RunsAsATaskAwaitingAFutureThatAnotherTaskResolves)
{
    EXPECT_EQ(run(R"(
async def main():
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    async def resolve():
        await asyncio.sleep(0)
        future.set_result(42)
    resolver = asyncio.create_task(resolve())
    assert await probe.wait(future) == 42
    await resolver

    later = loop.create_future()
    loop.call_soon(later.set_result, 'later')
    task = asyncio.create_task(probe.wait(later))
    assert 'Probe.wait()' in repr(task), repr(task)
    assert await task == 'later'
    return 'ok'
assert asyncio.run(main()) == 'ok'
)"),
              "");
}

TEST(NativeCoroutine, AwaitsNestedNativeAndPythonCoroutines)
{
    EXPECT_EQ(run(R"(
async def inner(value):
    await asyncio.sleep(0)
    return value

async def main():
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_soon(future.set_result, 'deep')
    assert await probe.wait(probe.wait(future)) == 'deep'
    assert await probe.wait(inner('python')) == 'python'
    assert await probe.wait_all(inner(1), probe.wait(inner(2)), Value(3)) == [1, 2, 3]
asyncio.run(main())
)"),
              "");
}

// Each pass resolves one future and lets the task move on. For k = 1 the task first waits on
// futures[0], whose result wakes it, and it then waits on futures[1], where it is cancelled. When
// nested, only the inner coroutine with tag k may see CancelledError: earlier ones have returned,
// and later ones never started and are closed to avoid warnings.
TEST(NativeCoroutine, CancellationAtEachAwaitReachesWhatItAwaits)
{
    EXPECT_EQ(run(R"(
async def inner(future, tag, reached):
    try:
        return await future
    except asyncio.CancelledError:
        reached.append(tag)
        raise

async def cancel_at(k, nested):
    loop = asyncio.get_running_loop()
    futures = [loop.create_future() for _ in range(3)]
    reached = []
    awaitables = [inner(f, i, reached) for i, f in enumerate(futures)] if nested else futures
    task = asyncio.create_task(probe.wait_all(*awaitables))
    for i in range(k):
        await asyncio.sleep(0)
        futures[i].set_result(i)
    await asyncio.sleep(0)
    assert task._fut_waiter is futures[k]
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    assert task.cancelled()
    assert futures[k].cancelled()
    if nested:
        assert reached == [k], (k, reached)
        for never_started in awaitables[k + 1:]:
            never_started.close()

for nested in (False, True):
    for k in range(3):
        asyncio.run(cancel_at(k, nested))
)"),
              "");
}

// The setters on c change that coroutine only. The hidden entry keeps '__hidden' as its __name__
// but is stored under the mangled attribute, so the plain name must not be found on the class.
TEST(CoroutineMethod, IsACoroutineFunctionWithItsNames)
{
    EXPECT_EQ(run(R"(
c = probe.wait(Value(1))
assert asyncio.iscoroutine(c) and isinstance(c, collections.abc.Coroutine)
assert asyncio.iscoroutinefunction(Probe.wait) and asyncio.iscoroutinefunction(probe.wait)
assert (c.__name__, c.__qualname__) == ('wait', 'Probe.wait')
for method in (Probe.wait, probe.wait):
    assert method.__name__ == 'wait' and method.__qualname__ == 'Probe.wait'
    assert method.__doc__ == 'Probe.wait(self, awaitable)'
assert Probe.wait.__objclass__ is Probe and probe.wait.__self__ is probe

c.__qualname__ = 'renamed'
assert c.__qualname__ == 'renamed' and 'renamed' in repr(c)
raises(TypeError, '__name__ must be set to a string object', setattr, c, '__name__', 1)
c.close()

hidden = Probe._Probe__hidden
assert (hidden.__name__, hidden.__qualname__, hidden.__doc__) == ('__hidden', 'Probe.__hidden', None)
assert not hasattr(Probe, '__hidden')
assert finish(probe._Probe__hidden()) == 'hidden'
)"),
              "");
}

// Where inspect has no mark, a temporary one is put in after the methods were created, which shows
// that the attribute is looked up on access and not fixed at set-up. The finally matters because
// the inspect module is shared by later tests.
TEST(CoroutineMethod, CarriesTheInspectMarkWhereItExists)
{
    EXPECT_EQ(run(R"(
if hasattr(inspect, '_is_coroutine_mark'):
    assert inspect.iscoroutinefunction(probe.wait)
else:
    assert getattr(Probe.wait, '_is_coroutine_marker', None) is None
    inspect._is_coroutine_mark = mark = object()
    try:
        assert Probe.wait._is_coroutine_marker is mark and probe.wait._is_coroutine_marker is mark
    finally:
        del inspect._is_coroutine_mark
)"),
              "");
}

// Argument errors must come from the call itself and not from the first send, so raises calls the
// method directly without finish.
TEST(CoroutineMethod, ParsesArgumentsAndChecksTheInstance)
{
    EXPECT_EQ(run(R"(
assert finish(Probe.wait(probe, Value(2))) == 2
assert finish(probe.wait(awaitable=Value(3))) == 3
assert finish(probe.wait_all()) == []
class Derived(Probe):
    pass
assert finish(Derived().wait(Value(4))) == 4

raises(TypeError, "descriptor 'wait' for 'coroutine_test.Probe' objects doesn't apply to a 'int' object",
       Probe.wait, 1, Value(1))
raises(TypeError, 'unbound method Probe.wait() needs an argument', Probe.wait)
raises(TypeError, 'wait() takes exactly 1 positional argument (0 given)', probe.wait)
raises(TypeError, "wait() got an unexpected keyword argument 'other'", probe.wait, Value(1), other=2)
raises(TypeError, 'wait_all() takes no keyword arguments', probe.wait_all, Value(1), extra=1)
)"),
              "");
}

// Value('first') finishes at once, so the coroutine is suspended in its second await with
// ['first'] already held. Its referents must then include self, that list and the generator being
// awaited, and all of this is let go when it ends.
TEST(NativeCoroutine, ReportsItsParametersHeldLocalsAndAwaitedIterator)
{
    EXPECT_EQ(run(R"(
steps = Steps(1)
c = probe.wait_all(Value('first'), steps)
assert c.send(None) == 0
referents = gc.get_referents(c)
assert probe in referents
assert ['first'] in referents
assert any(isinstance(r, types.GeneratorType) for r in referents)
assert isinstance(c.cr_await, types.GeneratorType)
finish(c, 'second')
assert probe not in gc.get_referents(c) and c.cr_await is None
)"),
              "");
}

// In the first part p reaches the coroutine through its dict, and the coroutine reaches p as its
// self parameter and through the held results. After del p only the cycle keeps them alive, so the
// collector must be able to see and break these links. The second part puts a pending task into
// the same kind of cycle.
TEST(NativeCoroutine, CyclesThroughTheCoroutineAreCollected)
{
    EXPECT_EQ(run(R"(
p = Probe()
p.coroutine = p.wait_all(Value(p), Steps(1))
p.coroutine.send(None)
alive = weakref.ref(p)
del p
gc.collect()
assert alive() is None

async def start():
    p = Probe()
    p.task = asyncio.create_task(p.wait(asyncio.get_running_loop().create_future()))
    await asyncio.sleep(0)
    return weakref.ref(p), weakref.ref(p.task)
loop = asyncio.new_event_loop()
loop.set_exception_handler(lambda loop, context: None)  # the pending task is destroyed
alive, task_alive = loop.run_until_complete(start())
loop.close()
gc.collect()
assert alive() is None and task_alive() is None
)"),
              "");
}

// Calling the body directly bypasses the method table that supplies names, so __name__ falls back
// to "coroutine".
TEST(NativeCoroutine, ABodyCalledFromNativeCodeIsAnUnnamedCoroutine)
{
    Ref kind = Ref::steal(PyUnicode_FromString("result"));
    // The first parameter stands for self, which failing ignores, so None will do. Passing a copy
    // keeps kind for the identity check below.
    Coroutine coroutine = failing(Ref::none(), kind.copy());
    // release hands the coroutine object over, and Ref::steal takes charge of that reference.
    Ref object = Ref::steal(coroutine.release());
    Ref name = Ref::steal(PyObject_GetAttrString(object.get(), "__name__"));
    ASSERT_TRUE(name);
    EXPECT_STREQ(PyUnicode_AsUTF8(name.get()), "coroutine");
    EXPECT_TRUE(pyext::is_native_coroutine(object.get()));

    PyObject* result = nullptr;
    // PyIter_Send reports a normal end as PYGEN_RETURN and stores the value in result as a new
    // reference, with no StopIteration raised.
    EXPECT_EQ(PyIter_Send(object.get(), Py_None, &result), PYGEN_RETURN);
    EXPECT_EQ(result, kind.get());
    // The null-tolerant form, because a failed expectation above does not stop the test and result
    // may still be null.
    Py_XDECREF(result);
}

// The first 100 rounds fill the caches before the count starts, and collecting before both
// readings keeps uncollected cycles out of it. One block lost per round would add 2000, twice the
// limit of 1000. A new way for a coroutine to end should get its own line in every_path.
TEST(NativeCoroutine, NoPathLeaksReferences)
{
    EXPECT_EQ(run(R"(
import sys

async def fails():
    raise KeyError('x')

def every_path(loop):
    finish(probe.wait_all(Value(1), probe.wait(Value(2))))
    c = probe.wait(Catcher()); c.send(None); raises(StopIteration, None, c.throw, KeyError, 'k', None)
    c = probe.catching(NoThrow()); c.send(None); raises(StopIteration, None, c.throw, KeyError('k'))
    c = probe.recording(Steps(1), []); c.send(None); c.close()
    c = probe.recording(Steps(1), []); raises(KeyError, None, c.throw, KeyError)
    c = probe.stubborn(Steps(1)); c.send(None); raises(RuntimeError, None, c.close)
    c = probe.wait(Steps(1)); c.send(None); del c
    finish(probe.catching(fails()))
    for kind in ('python', 'native', 'stop'):
        raises(Exception, None, finish, probe.failing(kind))
    raises(TypeError, None, finish, probe.wait(None))
    raises(TypeError, None, probe.wait)
    future = loop.create_future()
    task = loop.create_task(probe.wait(future))
    loop.call_soon(task.cancel)
    raises(asyncio.CancelledError, None, loop.run_until_complete, task)

# Caches and free lists settle at a few hundred blocks whatever the number of
# rounds; a leak on any path costs at least one block per round.
rounds = 2000
loop = asyncio.new_event_loop()
for _ in range(100):
    every_path(loop)
gc.collect()
before = sys.getallocatedblocks()
for _ in range(rounds):
    every_path(loop)
gc.collect()
growth = sys.getallocatedblocks() - before
loop.close()
assert growth < rounds // 2, growth
)"),
              "");
}
