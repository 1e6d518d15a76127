"""accelerate_logging(): the standard logging package's calls made natively
while nothing but zelto could observe their record, with the standard path's
result, and on the standard path whenever something else could.

The difference test runs one corpus of calls (accelerated_logging_corpus.py)
in fresh interpreters, with and without acceleration, and compares
everything the calls produced. The tests here that accelerate inside the
test process use loggers that do not propagate to the root logger, where
pytest keeps its own handlers, and switch acceleration off again."""

import _thread
import inspect
import itertools
import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import logging_record_cases
from conftest import TESTS_DIR, run_python
from zelto.scribalt.scribalt import FileHandler, Level, Logger, LoggingHandler, accelerate_logging

pytest_plugins = ["pytester"]

_numbers = itertools.count()
LEVEL_METHODS = ["debug", "info", "warning", "error", "critical", "log"]
KEPT_METHODS = ["exception", "warn", "fatal"]  # logging's own: they call error, warning and critical
LOGGING_FILE = logging._srcfile  # the file of logging's code (a test may set _srcfile to None)


def made_record(call) -> bool:
    """Whether `call()` took the standard path: made a LogRecord through Logger.makeRecord."""
    made = []

    def profile(frame, event, argument):
        if event == "call" and frame.f_code.co_name == "makeRecord" and frame.f_code.co_filename == LOGGING_FILE:
            made.append(frame)

    sys.setprofile(profile)
    try:
        call()
    finally:
        sys.setprofile(None)
    return bool(made)


@pytest.fixture
def accelerated():
    accelerate_logging()
    yield
    accelerate_logging(False)


class Target:
    """A zelto Logger of a name of its own writing to a file, and a logging.Logger that does not
    propagate whose one handler is a LoggingHandler for it."""

    def __init__(self, directory, pattern="%E|%t|%n|%l|%!|%v"):
        self.name = f"accelerated-{next(_numbers)}"
        self.path = directory / f"{self.name}.log"
        self.zelto = Logger(self.name, Level.TRACE, handlers=[FileHandler(str(self.path), pattern=pattern)])
        self.handler = LoggingHandler(self.name)
        self.logger = logging.getLogger(self.name)
        self.logger.setLevel(logging.DEBUG)
        self.logger.propagate = False
        self.logger.addHandler(self.handler)

    def lines(self):
        return self.path.read_text().splitlines() if self.path.exists() else []


@pytest.fixture
def new_target(tmp_path):
    """Makes Targets. In the test's body: from 9.0 on pytest adds its capturing handlers to every logger
    that does not propagate when a test starts, which sends their calls to the standard path."""
    made = []

    def make():
        made.append(Target(tmp_path))
        return made[-1]

    yield make
    for target in made:
        for handler in target.logger.handlers[:]:
            target.logger.removeHandler(handler)
        target.logger.filters.clear()


class Recorded(logging.Handler):
    def __init__(self, level=logging.NOTSET):
        super().__init__(level)
        self.records = []

    def emit(self, record):
        self.records.append(record)


# ---- hooking in and out ---------------------------------------------------------------------------


def test_the_level_methods_are_replaced_and_put_back_as_they_were():
    originals = {name: vars(logging.Logger)[name] for name in LEVEL_METHODS + KEPT_METHODS}
    accelerate_logging()
    try:
        replaced = {name: vars(logging.Logger)[name] for name in LEVEL_METHODS}
        for name, method in replaced.items():
            assert type(method).__name__ == "method_descriptor" and method.__qualname__ == f"Logger.{name}"
            assert "msg" in inspect.signature(method).parameters
        for name in KEPT_METHODS:
            assert vars(logging.Logger)[name] is originals[name]
        accelerate_logging(True)  # again: nothing changes
        assert {name: vars(logging.Logger)[name] for name in LEVEL_METHODS} == replaced
    finally:
        accelerate_logging(False)
    assert {name: vars(logging.Logger)[name] for name in originals} == originals
    accelerate_logging(False)  # again: nothing changes
    assert {name: vars(logging.Logger)[name] for name in originals} == originals


def test_methods_the_program_replaced_are_left_to_it(monkeypatch):
    def own_info(self, msg, *args, **kwargs):
        pass

    def own_debug(self, msg, *args, **kwargs):
        pass

    monkeypatch.setattr(logging.Logger, "info", own_info)
    accelerate_logging()
    try:
        assert vars(logging.Logger)["info"] is own_info
        assert type(vars(logging.Logger)["error"]).__name__ == "method_descriptor"
        monkeypatch.setattr(logging.Logger, "debug", own_debug)  # replaced while accelerated
    finally:
        accelerate_logging(False)
    assert vars(logging.Logger)["info"] is own_info and vars(logging.Logger)["debug"] is own_debug
    assert inspect.isfunction(vars(logging.Logger)["error"])


@pytest.mark.parametrize("again", [False, True], ids=["reloaded", "reloaded and accelerated again"])
def test_switching_off_after_logging_was_reloaded_puts_back_every_method_it_replaced(again):
    result = run_python(f"""
        import importlib, logging
        from zelto.scribalt.scribalt import accelerate_logging

        names = {LEVEL_METHODS!r}
        first = logging.Logger
        originals = {{name: vars(first)[name] for name in names}}
        accelerate_logging()
        importlib.reload(logging)
        second = logging.Logger
        reloaded = {{name: vars(second)[name] for name in names}}
        if {again}:
            accelerate_logging()
        accelerate_logging(False)
        print({{name: vars(first)[name] for name in names}} == originals,
              {{name: vars(second)[name] for name in names}} == reloaded)
    """)
    assert result.stdout.split() == ["True", "True"]


def test_accelerate_logging_refuses_bad_calls():
    with pytest.raises(TypeError):
        accelerate_logging(True, False)
    with pytest.raises(TypeError):
        accelerate_logging(on=True)


def test_methods_taken_while_accelerated_take_the_standard_path_once_it_is_switched_off(new_target):
    target = new_target()
    accelerate_logging()
    try:
        info = target.logger.info  # `log = logging.getLogger(__name__).info` at a module's top
        copied = vars(logging.Logger)["log"]  # `log = logging.Logger.log` in a class body
        info("first")
        copied(target.logger, logging.INFO, "first")
        assert not made_record(lambda: info("native"))
    finally:
        accelerate_logging(False)
    assert made_record(lambda: info("bound"))
    assert made_record(lambda: copied(target.logger, logging.INFO, "copied"))
    assert [line.split("|")[-1] for line in target.lines()] == ["first", "first", "native", "bound", "copied"]


def test_loggers_made_before_and_after_plain_subclasses_and_adapters_take_the_native_path(tmp_path):
    before = Target(tmp_path)
    accelerate_logging()
    try:
        after = Target(tmp_path)

        class Plain(logging.Logger):
            pass

        subclassed = Plain(f"plain-{next(_numbers)}")
        subclassed.propagate = False
        subclassed.addHandler(after.handler)
        callers = {"before": before.logger, "after": after.logger, "subclass": subclassed,
                   "adapter": logging.LoggerAdapter(before.logger, None)}
        for name, logger in callers.items():
            logger.info("first")  # fills the isEnabledFor cache, on the standard path
            assert not made_record(lambda: logger.info("native %s", name)), name
    finally:
        accelerate_logging(False)
    assert [line.split("|")[-1] for line in before.lines()] == ["first", "native before", "first", "native adapter"]
    assert [line.split("|")[-1] for line in after.lines()] == ["first", "native after", "first", "native subclass"]


# ---- the same result ------------------------------------------------------------------------------

# What takes the standard path in every configuration: calls whose record could not be made here
# (extra fields, a failure reported through handleError, a call made while the isEnabledFor caches
# are empty).
STANDARD_EVERYWHERE = {
    "message with args no str", "LoggerAdapter with extra", "extra= with a field", "bad arguments",
    "too many arguments", "lone surrogate", "a target that is gone", "a sink that cannot write",
    "bad arguments, raiseExceptions off", "logging.disable", "a parent's level",
    "a built-in type registered as a Mapping",
} | ({"stacklevel 0"} if sys.version_info >= (3, 11) else set())  # findCaller stops in its own frame


def run_corpus(directory, configuration, accelerated):
    directory.mkdir()
    modules = directory.parent / "modules"  # the same for both runs: the imported module's path is logged
    modules.mkdir(exist_ok=True)
    result = subprocess.run(
        [sys.executable, "-W", "default", os.path.join(TESTS_DIR, "accelerated_logging_corpus.py"), configuration,
         "1" if accelerated else "0", str(directory), str(modules)],
        capture_output=True, text=True, timeout=240, cwd=TESTS_DIR)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("configuration", ["root", "tree", "others", "formatted"])
def test_the_corpus_gives_the_same_result_on_both_paths(tmp_path, configuration):
    standard = run_corpus(tmp_path / "standard", configuration, accelerated=False)
    accelerated = run_corpus(tmp_path / "accelerated", configuration, accelerated=True)
    assert accelerated["sinks"] == standard["sinks"]
    assert accelerated["received"] == standard["received"]
    assert accelerated["stderr"] == standard["stderr"]
    assert accelerated["threads"] == standard["threads"]

    assert standard["sinks"]["zelto-a.log"] and standard["threads"]
    assert "--- Logging error ---" in standard["stderr"]
    native = set(standard["standard"]) - set(accelerated["standard"])
    if configuration == "root":
        assert set(accelerated["standard"]) == STANDARD_EVERYWHERE | {"propagate off"}
        assert "no handler: lastResort" in standard["stderr"]
    elif configuration == "tree":  # app.deep.er's own handler receives what it logs without propagating
        assert set(accelerated["standard"]) == STANDARD_EVERYWHERE
    elif configuration == "others":  # another handler at WARNING on the root, a filter on app.deep.er
        assert {"args", "stack_info", "stacklevel 3", "LoggerAdapter"} <= native
        assert {"each level", "exception()", "warn()", "a library logger with a NullHandler"}.isdisjoint(native)
    else:  # a LoggingHandler with a Formatter on app, one with a filter on lib
        assert {"args", "a library logger with a NullHandler"}.isdisjoint(native)
        assert {"a logger class that overrides nothing", "module-level logging.info"} <= native


Renamed, Count = logging_record_cases.Renamed, logging_record_cases.Count


@pytest.mark.parametrize("msg, args", [
    ("request %s done in %d ms", ("/api/items", 12)),
    ("%i%% of %s", (-7, "é\U0001f600")),
    ("100%", ()),  # no arguments: no formatting
    ("%s and %d", (True, 2**63)),  # a bool shows as True, a 64-bit overflow still formats
    ("%s, %d", (Renamed("x"), Count(3))),
    ("%r %5d %.1f", ("a", 7, 1.25)),
    ("%s %s", ("one",)),  # reported, as the standard path reports it
    ("%s", ("\udcff",)),
])
def test_arguments_are_formatted_as_str_mod_formats_them(accelerated, new_target, capsys, msg, args):
    target = new_target()
    target.logger.info(msg, *args)
    expected = logging_record_cases.formatted_text(msg, args)
    if expected is None:
        assert target.lines() == [] and "--- Logging error ---" in capsys.readouterr().err
    else:
        assert target.path.read_bytes().split(b"|", 5)[5] == expected + b"\n"


# ---- what sends a call to the standard path -------------------------------------------------------
# Each condition is set up on a Target (undone by monkeypatch) and returns a count of what observed
# the record: a filter run, a handler's records, lines a changed global shows in the target's file.


class Counter:
    def __init__(self):
        self.count = 0

    def __call__(self, *args):
        self.count += 1
        return True


def counting_filter(place):
    def condition(target, monkeypatch):
        counter = Counter()
        (target.handler if place == "handler" else target.logger).addFilter(counter)
        return lambda: counter.count

    return condition


def another_handler(target, monkeypatch):
    recorded = Recorded()
    target.logger.addHandler(recorded)
    return lambda: len(recorded.records)


def a_handler_on_a_parent(target, monkeypatch):
    parent = logging.getLogger(f"{target.name}-parent")
    parent.propagate = False
    recorded = Recorded()
    parent.handlers = [recorded]
    monkeypatch.setattr(target.logger, "parent", parent)
    monkeypatch.setattr(target.logger, "propagate", True)
    return lambda: len(recorded.records)


def lines_with(target, text):
    return lambda: sum(text in line for line in target.lines())


def a_formatter(target, monkeypatch):
    target.handler.setFormatter(logging.Formatter("formatted %(message)s"))
    return lines_with(target, "|formatted ")


def a_logging_handler_subclass(target, monkeypatch):
    class Counting(LoggingHandler):
        count = 0

        def emit(self, record):
            Counting.count += 1
            super().emit(record)

    target.logger.removeHandler(target.handler)
    target.logger.addHandler(Counting(target.name))
    return lambda: Counting.count


def wrapped(monkeypatch, owner, name):
    """Replaces `owner.name` by a wrapper that counts its calls."""
    counter = Counter()
    original = getattr(owner, name)

    if inspect.isclass(owner):
        def wrapper(self, *args, **kwargs):
            counter(self)
            return original(self, *args, **kwargs)
    else:
        def wrapper(*args, **kwargs):
            counter()
            return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, wrapper)
    return counter


def an_attribute_of(where, name):
    def condition(target, monkeypatch):
        owner = {"handler": target.handler, "logger": target.logger, "Handler": logging.Handler,
                 "Logger": logging.Logger, "LogRecord": logging.LogRecord, "Filterer": logging.Filterer,
                 "sys": sys, "os.path": os.path}[where]
        counter = wrapped(monkeypatch, owner, name)
        return lambda: counter.count

    return condition


def a_logger_class_overriding(name):
    def condition(target, monkeypatch):
        counter = Counter()
        original = getattr(logging.Logger, name)

        def override(self, *args, **kwargs):
            counter()
            return original(self, *args, **kwargs)

        subclass = type("Overriding", (logging.Logger,), {name: override})
        monkeypatch.setattr(target.logger, "__class__", subclass)
        return lambda: counter.count

    return condition


def a_record_factory(target, monkeypatch):
    counter = Counter()
    standard = logging.getLogRecordFactory()
    monkeypatch.setattr(logging, "_logRecordFactory", standard)  # put back afterwards

    def factory(*args, **kwargs):
        counter()
        return standard(*args, **kwargs)

    logging.setLogRecordFactory(factory)
    return lambda: counter.count


def no_source_file(target, monkeypatch):
    monkeypatch.setattr(logging, "_srcfile", None)
    return lines_with(target, "|info||")  # line 0: spdlog shows no location


def a_frozen_clock(target, monkeypatch):
    if sys.version_info >= (3, 13):
        monkeypatch.setattr(time, "time_ns", lambda: 10**18)
    else:
        monkeypatch.setattr(time, "time", lambda: 1e9)
    return lambda: sum(line.startswith("1000000000|") for line in target.lines())


def a_patched_thread_ident(target, monkeypatch):
    monkeypatch.setattr(threading, "get_ident", lambda: 4242)
    return lines_with(target, "|4242|")


def a_replaced_current_frame(target, monkeypatch):
    counter = wrapped(monkeypatch, logging, "currentframe")
    return lambda: counter.count


def no_handler_at_all(target, monkeypatch):
    target.logger.removeHandler(target.handler)
    last_resort = Recorded()
    monkeypatch.setattr(logging, "lastResort", last_resort)
    return lambda: len(last_resort.records)


def a_level_that_compares_itself(target, monkeypatch):
    counter = Counter()

    class Compared(int):
        def __le__(self, other):
            counter()
            return int.__le__(self, other)

    target.handler.setLevel(Compared(0))
    return lambda: counter.count


def a_replaced_handler_lock(target, monkeypatch):
    class CountingLock:
        def __init__(self):
            self.lock = threading.RLock()
            self.count = 0

        def acquire(self, *args):
            self.count += 1
            return self.lock.acquire(*args)

        def release(self):
            self.lock.release()

        __enter__ = acquire

        def __exit__(self, *exc_info):
            self.release()

    target.handler.lock = lock = CountingLock()
    return lambda: lock.count


LOGGER_METHODS = ["isEnabledFor", "_log", "findCaller", "makeRecord", "handle", "filter", "callHandlers"]
FALLBACKS = {
    "a filter on the logger": counting_filter("logger"),
    "a filter on the LoggingHandler": counting_filter("handler"),
    "another handler": another_handler,
    "another handler on a parent": a_handler_on_a_parent,
    "a LoggingHandler with a Formatter": a_formatter,
    "a LoggingHandler subclass": a_logging_handler_subclass,
    "the handler's own emit": an_attribute_of("handler", "emit"),
    "the handler's own handle": an_attribute_of("handler", "handle"),
    "the handler's own format": an_attribute_of("handler", "format"),
    "Handler.handle patched": an_attribute_of("Handler", "handle"),
    "Filterer.filter patched": an_attribute_of("Filterer", "filter"),
    "LogRecord.__init__ patched": an_attribute_of("LogRecord", "__init__"),
    "LogRecord.getMessage patched": an_attribute_of("LogRecord", "getMessage"),
    **{f"the logger's own {name}": an_attribute_of("logger", name) for name in LOGGER_METHODS},
    **{f"Logger.{name} patched": an_attribute_of("Logger", name) for name in LOGGER_METHODS},
    **{f"a logger class overriding {name}": a_logger_class_overriding(name) for name in LOGGER_METHODS},
    "a record factory": a_record_factory,
    "logging._srcfile None": no_source_file,
    "logging.currentframe replaced": a_replaced_current_frame,
    "sys._getframe patched": an_attribute_of("sys", "_getframe"),
    "os.path.normcase patched": an_attribute_of("os.path", "normcase"),
    "a frozen clock": a_frozen_clock,
    "a patched thread ident": a_patched_thread_ident,
    "no handler at all: lastResort": no_handler_at_all,
    "a handler level that compares itself": a_level_that_compares_itself,
    "a replaced handler lock": a_replaced_handler_lock,
}


@pytest.mark.parametrize("condition", FALLBACKS.values(), ids=FALLBACKS)
def test_what_could_observe_or_change_the_record_sends_the_call_to_the_standard_path(new_target, monkeypatch,
                                                                                     accelerated, condition):
    target = new_target()
    observed = condition(target, monkeypatch)
    target.logger.info("first")
    before = observed()
    assert made_record(lambda: target.logger.info("observed %s", "here"))
    assert observed() > before


# What isEnabledFor() reads of a logger is remembered while the logger's instance dict stays as it
# was. Each change below comes after a call that remembered it, and the next call must answer as
# the standard path answers now: (the logger's level, what is done before that call, the change,
# whether the next debug() call writes).
REMEMBERED_LOGGER_CHANGES = {
    "a cache of its own": (logging.INFO, None, lambda logger: setattr(logger, "_cache", {logging.DEBUG: True}), True),
    "an isEnabledFor of its own": (logging.INFO, None, lambda logger: setattr(logger, "isEnabledFor", bool), True),
    "a new instance dict": (logging.INFO, None,
                            lambda logger: setattr(logger, "__dict__", {**vars(logger), "_cache": {10: True}}), True),
    "disabled": (logging.DEBUG, None, lambda logger: setattr(logger, "disabled", True), False),
    "disabled no more": (logging.DEBUG, lambda logger: setattr(logger, "disabled", True),
                         lambda logger: setattr(logger, "disabled", False), True),
    "disabled through vars()": (logging.DEBUG, None, lambda logger: vars(logger).update(disabled=True), False),
    "disabled by a store the interpreter specialised": (logging.DEBUG, None, lambda logger: [
        setattr(logger, "disabled", i % 2 == 0) for i in range(65)], False),
}


@pytest.mark.parametrize("level, before, change, writes", REMEMBERED_LOGGER_CHANGES.values(),
                         ids=REMEMBERED_LOGGER_CHANGES)
def test_a_change_to_a_logger_after_a_call_is_seen_by_the_next_call(new_target, accelerated, level, before, change,
                                                                   writes):
    target = new_target()
    target.logger.setLevel(level)
    if before:
        before(target.logger)
    for _ in range(2):  # the first fills the level cache on the standard path
        target.logger.debug("remembered")
    change(target.logger)
    target.logger.debug("after the change")
    assert ("after the change" in target.path.read_text()) == writes


class CollidingKey:
    """A key of a logger's instance dict that the dict compares, running __eq__, whenever it looks
    for `name`; its first comparison once armed runs `change`."""

    def __init__(self, logger, name, change):
        self.name, self.change, self.armed = name, change, False
        value = vars(logger).pop(name)  # put back after this: looked at before it
        vars(logger)[self] = None
        vars(logger)[name] = value

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.change()
        return False


def test_a_change_to_a_logger_made_while_it_is_read_is_seen_by_the_next_call(new_target, accelerated):
    target = new_target()
    logger = target.logger
    key = CollidingKey(logger, "_cache", lambda: setattr(logger, "disabled", True))  # read after `disabled`
    for _ in range(2):
        logger.debug("remembered")
    key.armed = True
    logger.unrelated = True  # a change: the next call reads the logger again
    logger.debug("while read")
    assert not key.armed
    logger.debug("after the change")
    assert logger.disabled and "after the change" not in target.path.read_text()


def test_a_level_that_replaces_the_loggers_cache_while_it_is_searched_does_not_crash(tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONMALLOC", "malloc")  # a freed cache is given back at once
    result = accelerated_program(tmp_path / "z.log", """
        class Replacing(int):
            __hash__ = int.__hash__

            def __eq__(self, other):
                app._cache = {}  # frees the cache being searched
                [{"reuse": i} for i in range(100)]
                return int(self) == other

        for i in range(5):
            app.log(logging.INFO, "filled")
            app.log(Replacing(logging.INFO), "replaced %d", i)
    """, check=False)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "z.log").read_text().splitlines() == ["first"] + [
        line for i in range(5) for line in ("filled", f"replaced {i}")]


def test_a_logger_made_where_another_was_freed_answers_for_itself(tmp_path, accelerated):
    target = Target(tmp_path, pattern="%v")
    for i in range(400):
        logger = logging.Logger(f"short-lived-{i}", logging.DEBUG if i % 2 else logging.INFO)  # freed with `logger`
        logger.addHandler(target.handler)
        for _ in range(2):
            logger.debug("%d", i)
        del logger
    assert target.lines() == [str(i) for i in range(1, 400, 2) for _ in range(2)]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers came with 3.12")
@pytest.mark.parametrize("taken", ["before the import", "after accelerate_logging()"])
def test_with_every_dict_watcher_taken_calls_are_still_made(tmp_path, taken):
    pytest.importorskip("_testcapi")
    result = run_python(f"""
        import logging, _testcapi

        def take_every_dict_watcher():
            while True:
                try:
                    _testcapi.add_dict_watcher(0)
                except RuntimeError:
                    return

        if {taken == "before the import"!r}:
            take_every_dict_watcher()
        from zelto.scribalt.scribalt import FileHandler, Logger, LoggingHandler, accelerate_logging
        accelerate_logging()
        take_every_dict_watcher()
        target = Logger("watched", handlers=[FileHandler({str(tmp_path / "app.log")!r}, pattern="%v")])
        logger = logging.getLogger("app")
        logger.setLevel(logging.INFO)
        logger.addHandler(LoggingHandler("watched"))
        for n in range(3):
            logger.info("record %d", n)
            logger.debug("dropped")
        print(open({str(tmp_path / "app.log")!r}).read(), end="")
    """)
    assert result.stdout == "record 0\nrecord 1\nrecord 2\n"


def a_handler_above_the_level(target, monkeypatch):
    recorded = Recorded(logging.ERROR)
    target.logger.addHandler(recorded)
    return lambda: not recorded.records


def a_null_handler(target, monkeypatch):
    target.logger.addHandler(logging.NullHandler())
    return lambda: True


def threads_not_logged(target, monkeypatch):
    monkeypatch.setattr(logging, "logThreads", False)
    return lambda: target.lines()[-1].split("|")[1] == "0"  # record.thread is None


def a_filter_on_a_parent(target, monkeypatch):
    """Logger.handle() applies the filters of the logger called, not of those it propagates to."""
    parent = logging.getLogger(f"{target.name}-parent")
    parent.propagate = False
    parent.handlers = [target.handler]
    counter = Counter()
    parent.filters = [counter]
    target.logger.handlers = []
    monkeypatch.setattr(target.logger, "parent", parent)
    monkeypatch.setattr(target.logger, "propagate", 1)
    return lambda: counter.count == 0


def an_int_enum_level(target, monkeypatch):
    target.handler.setLevel(Level.TRACE)  # an IntEnum: compared as an int
    return lambda: True


NATIVE_ANYWAY = {
    "another handler whose level keeps the record out": a_handler_above_the_level,
    "a NullHandler beside": a_null_handler,
    "logging.logThreads off": threads_not_logged,
    "a filter on a parent": a_filter_on_a_parent,
    "an IntEnum handler level": an_int_enum_level,
}


@pytest.mark.parametrize("condition", NATIVE_ANYWAY.values(), ids=NATIVE_ANYWAY)
def test_what_observes_nothing_leaves_the_call_native(new_target, monkeypatch, accelerated, condition):
    target = new_target()
    holds = condition(target, monkeypatch)
    target.logger.info("first")
    assert not made_record(lambda: target.logger.info("native %s", "still"))
    assert holds()
    assert target.lines()[-1].endswith("|native still")


def test_a_native_record_waits_for_the_thread_that_holds_its_handlers_lock(new_target, accelerated):
    target = new_target()
    target.logger.info("first")
    with target.handler.lock:  # as logging.shutdown() holds it while it flushes and closes the handler
        writer = threading.Thread(target=target.logger.info, args=("held back",))
        writer.start()
        writer.join(0.5)
        assert writer.is_alive() and target.lines()[-1].endswith("|first")
    writer.join(60)
    assert target.lines()[-1].endswith("|held back")


def test_pytest_caplog_sees_every_record(caplog, accelerated):
    logger = logging.getLogger(f"caplogged-{next(_numbers)}")
    with caplog.at_level(logging.INFO, logger=logger.name):
        logger.info("first %d", 1)
        logger.info("second %d", 2)
    assert [record.getMessage() for record in caplog.records] == ["first 1", "second 2"]
    assert caplog.records[0].funcName == "test_pytest_caplog_sees_every_record"


def test_a_thread_that_threading_does_not_know_gets_its_dummy_thread_as_on_the_standard_path(new_target, accelerated):
    target = new_target()
    target.logger.info("first")
    done = threading.Event()
    seen = {}

    def unknown_thread():
        seen["standard"] = made_record(lambda: target.logger.info("from a thread of _thread"))
        seen["known"] = threading.get_ident() in threading._active  # threading.current_thread() made one
        seen["again"] = made_record(lambda: target.logger.info("again"))
        done.set()

    _thread.start_new_thread(unknown_thread, ())
    assert done.wait(60)
    assert seen == {"standard": True, "known": True, "again": False}


def test_the_time_is_the_wall_clock_of_time_time(new_target, accelerated):
    target = new_target()
    target.zelto = Logger(target.name, Level.TRACE, handlers=[FileHandler(str(target.path), pattern="%E.%F %v")])
    target.logger.info("first")
    start = time.time()
    assert not made_record(lambda: target.logger.info("timed"))
    end = time.time()
    stamp = float(target.lines()[-1].split()[0])
    assert start - 1e-6 <= stamp <= end + 1e-6


def test_threads_logging_while_acceleration_is_switched_keep_every_record_once(new_target):
    # Run under AddressSanitizer by scripts/run-sanitized: records point into
    # Python objects while they are written without the GIL.
    target = new_target()
    target.logger.addHandler(logging.NullHandler())
    stop = threading.Event()

    def switch():
        while not stop.is_set():
            accelerate_logging(True)
            accelerate_logging(False)

    def log(number):
        for i in range(1500):
            target.logger.info("%d %d %s", number, i, "x" * (i % 300))

    switcher = threading.Thread(target=switch)
    switcher.start()
    workers = [threading.Thread(target=log, args=(n,)) for n in range(4)]
    try:
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    finally:
        stop.set()
        switcher.join()
        accelerate_logging(False)
    records = sorted(tuple(map(int, line.split("|")[-1].split()[:2])) for line in target.lines())
    assert records == [(n, i) for n in range(4) for i in range(1500)]
    assert all(line.endswith("x" * (int(line.split("|")[-1].split()[1]) % 300)) for line in target.lines())


# ---- durability, fork, the GIL, the interpreter's end ---------------------------------------------
# Each in a fresh interpreter, its loggers native from their second call on.

ACCELERATED_PROGRAM = """
    import logging, os, signal, sys, threading
    from zelto.scribalt.scribalt import FileHandler, Level, Logger, accelerate_logging, capture_logging

    zelto = Logger("zelto", handlers=[FileHandler({path!r}, pattern="%v")])
    capture_logging("zelto", level=logging.INFO)
    accelerate_logging()
    app = logging.getLogger("app")
    app.info("first")  # fills the isEnabledFor cache
"""


def accelerated_program(path, body, **options):
    return run_python(textwrap.dedent(ACCELERATED_PROGRAM).format(path=str(path)) + textwrap.dedent(body), **options)


@pytest.mark.parametrize("ending", ["os._exit(0)", "os.kill(os.getpid(), signal.SIGKILL)"])
def test_a_record_is_the_operating_systems_when_the_call_returns(tmp_path, ending):
    result = accelerated_program(tmp_path / "z.log", f"""
        for i in range(100):
            app.info("record %d", i)
        {ending}
    """, check=False)
    assert result.returncode in (0, -9), result.stderr
    assert (tmp_path / "z.log").read_text().splitlines() == ["first"] + [f"record {i}" for i in range(100)]


@pytest.mark.parametrize("policy", ["", "zelto.set_flush_policy(Level.OFF, 0.05)"], ids=["durable", "fast"])
def test_children_forked_while_threads_log_natively_write_no_record_twice(tmp_path, policy):
    accelerated_program(tmp_path / "f.log", f"""
        {policy}
        per_thread = 3000
        started = threading.Barrier(4)

        def write(number):
            started.wait()
            for i in range(per_thread):
                app.info("parent %d %d", number, i)

        threads = [threading.Thread(target=write, args=(n,)) for n in range(3)]
        [thread.start() for thread in threads]
        started.wait()
        children = []
        while len(children) < 30 and any(thread.is_alive() for thread in threads):
            pid = os.fork()
            if pid == 0:
                for again in ("", " again"):  # natively: the child's first call filled no cache
                    app.warning("child %d%s", len(children), again)
                sys.exit(0)  # the fast mode hands over what waits at exit
            children.append(pid)
        [thread.join() for thread in threads]
        assert all(os.waitpid(pid, 0)[1] == 0 for pid in children)
        print(len(children))
    """, timeout=240)
    lines = (tmp_path / "f.log").read_text().splitlines()
    children = sum(line.startswith("child ") for line in lines) // 2
    assert children > 0
    assert sorted(lines) == sorted(["first"] + [f"parent {n} {i}" for n in range(3) for i in range(3000)]
                                   + [f"child {n}{again}" for n in range(children) for again in ("", " again")])


def test_a_native_call_blocked_on_a_full_pipe_lets_the_thread_that_drains_it_run():
    # The main thread drains the pipe that another thread's records fill: the
    # writes must leave the GIL to it.
    result = run_python("""
        import logging, os, sys, threading
        from zelto.scribalt.scribalt import Level, Logger, LoggingHandler, StdoutHandler, accelerate_logging

        read_end, write_end = os.pipe()
        os.dup2(write_end, 1)
        os.close(write_end)
        piped = Logger("piped", handlers=[StdoutHandler(pattern="%v", max_level=Level.CRITICAL)])
        app = logging.getLogger("app")
        app.addHandler(LoggingHandler("piped"))
        app.propagate = False
        accelerate_logging()

        def fill():
            for _ in range(10000):
                app.error("x" * 99)  # 100 bytes a line
            os.close(1)

        filler = threading.Thread(target=fill)
        filler.start()
        total = 0
        while chunk := os.read(read_end, 65536):
            total += len(chunk)
        filler.join()
        sys.stderr.write(f"drained {total}")
    """, timeout=120)
    assert result.stderr.endswith(f"drained {10000 * 100}")


def test_daemon_threads_logging_natively_while_the_interpreter_ends_do_not_crash_it(tmp_path):
    result = accelerated_program(tmp_path / "d.log", """
        def log_forever(number):
            i = 0
            while True:
                app.info("daemon %d %d", number, i)
                i += 1

        for n in range(4):
            threading.Thread(target=log_forever, args=(n,), daemon=True).start()
        while sum(1 for _ in open({path!r})) < 2000:
            pass
        print("leaving")
    """.replace("{path!r}", repr(str(tmp_path / "d.log"))), timeout=120)
    assert result.stdout == "leaving\n" and result.stderr == ""
    lines = (tmp_path / "d.log").read_text().splitlines()
    assert all(line == "first" or line.startswith("daemon ") for line in lines)


def test_an_audit_hook_that_refuses_frame_access_refuses_it_on_both_paths(tmp_path):
    result = accelerated_program(tmp_path / "a.log", """
        def refuse(event, arguments):
            if event == "sys._getframe" and refusing:
                raise RuntimeError("no frames")

        refusing = False
        sys.addaudithook(refuse)
        refusing = True
        for accelerated in (True, False):
            accelerate_logging(accelerated)
            try:
                app.info("refused")
            except RuntimeError as error:
                print(accelerated, error)
    """)
    assert result.stdout.splitlines() == ["True no frames", "False no frames"]
    assert (tmp_path / "a.log").read_text().splitlines() == ["first"]


def test_the_readme_example_runs(tmp_path):
    from test_examples import readme_snippets, run_snippet

    [snippet] = readme_snippets("Standard logging at native speed: accelerate_logging()")
    run_snippet(snippet, tmp_path)
    lines = (tmp_path / "app.log").read_text().splitlines()
    assert [line.split("] ", 2)[2] for line in lines] == [
        "order 7 shipped in 4.2 ms (<string>:9)", "order 8 shipped (<string>:12)"]


# ---- the clients a program plugs in ---------------------------------------------------------------


def test_an_accelerated_pytest_session_shows_caplog_log_cli_and_its_log_file_as_before(pytester):
    from test_scribalt_logging_clients import PYTEST_FIXTURE, TESTS_USING_CAPLOG

    pytester.makepyfile(test_app=TESTS_USING_CAPLOG)
    sessions = {}
    for accelerated in (False, True):
        pytester.makeconftest(f"from zelto.scribalt.scribalt import accelerate_logging\n"
                              f"accelerate_logging({accelerated})\n{PYTEST_FIXTURE}")
        result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-o", "log_cli=true",
                                               "--log-cli-level=INFO")
        result.assert_outcomes(passed=3)
        cli = [line for line in result.outlines if "lib" in line and ("INFO" in line or "WARNING" in line)]
        sessions[accelerated] = (cli, (pytester.path / "tests.log").read_text())
        (pytester.path / "tests.log").unlink()
    assert sessions[True] == sessions[False]
    assert len(sessions[True][0]) == 3 and sessions[True][1].splitlines()[-1] == "lib info third"


@pytest.mark.parametrize("recipe", ["log_config", "no log_config"])
def test_uvicorns_records_are_the_same_accelerated(tmp_path, recipe):
    pytest.importorskip("uvicorn")
    from test_scribalt_logging_clients import UVICORN_CONFIG, UVICORN_SERVER, run_in

    def served(directory, accelerated):
        directory.mkdir()
        setup = UVICORN_CONFIG if recipe == "log_config" else ""
        run_in(directory, f"import sys; sys.argv = ['', {recipe!r}]\n{setup}\n"
                          f"from zelto.scribalt.scribalt import accelerate_logging\naccelerate_logging({accelerated})\n"
                          f"{UVICORN_SERVER}")
        text = (directory / "web.log").read_text()
        text = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:port", text)  # each run's ports
        return re.sub(r"process \[\d+\]", "process [pid]", text).splitlines()  # and process id

    standard = served(tmp_path / "standard", False)
    assert standard == served(tmp_path / "accelerated", True)
    assert sum(line.startswith("uvicorn.access|info|") for line in standard) == 200
