"""One corpus of standard logging calls, run in a fresh interpreter under one
logging configuration, with or without accelerate_logging(); what it
produced is printed as JSON, for a test to compare between the two runs.

    python accelerated_logging_corpus.py CONFIGURATION ACCELERATED DIRECTORY MODULES

MODULES is a directory that both runs share, for a module that logs while it
is imported.

It prints {"sinks": {file: lines}, "received": [records other handlers got],
"stderr": text, "threads": sorted lines of the threaded run, "standard":
[ids of the calls that made a LogRecord]}. Lines name threads by their
index, not their ident, so that two runs compare.
"""

import collections.abc
import importlib
import io
import json
import logging
import os
import sys
import threading

from zelto.scribalt.scribalt import FileHandler, Level, Logger, LoggingHandler, accelerate_logging

PATTERN = "[%n] [%l] [%t] [%g:%#] [%!] %v"
RECEIVED_FORMAT = "%(name)s|%(levelno)s|%(pathname)s:%(lineno)d|%(funcName)s|%(threadName)s|%(message)s"
THREADS = 4


# ---- the calls ------------------------------------------------------------------------------------


class Shown:
    def __str__(self):
        return "shown by __str__"

    def __repr__(self):
        return "Shown()"


class PlainLogger(logging.Logger):
    """A logger class of the program's that overrides nothing."""


class Wrapping(logging.Logger):
    """A logger class whose info() adds a word and calls logging's."""

    def info(self, msg, *args, **kwargs):
        super().info("wrapped: " + msg, *args, **kwargs)


def raised():
    try:
        {}["missing"]
    except KeyError as error:
        return error


def log_through(logger, depth, **kwargs):
    """Calls logger.info from `depth` nested functions of this file."""
    if depth:
        return log_through(logger, depth - 1, **kwargs)
    logger.info("through %d frames", 3, **kwargs)


def exception_in_except(logger, **kwargs):
    try:
        raise ValueError("inside")
    except ValueError:
        logger.exception("caught %s", "it", **kwargs)


def each_level(logger):
    for name in ("debug", "info", "warning", "error", "critical"):
        getattr(logger, name)("at %s", name)


def with_setting(change, undo, call):
    def run():
        change()
        try:
            call()
        finally:
            undo()

    return run


IMPORTED = """
import logging

logging.getLogger("app").info("while imported")
logging.getLogger("app").info("while imported, stacklevel 2", stacklevel=2)
"""


def import_afresh(name):
    sys.modules.pop(name, None)
    importlib.import_module(name)


def corpus():
    """[(id, call)]: every way into the standard path that the accelerated one must match."""
    app = logging.getLogger("app")
    deep = logging.getLogger("app.deep.er")
    lib = logging.getLogger("lib.sub")
    adapter = logging.LoggerAdapter(app, {})
    error = raised()
    exc_info = (type(error), error, error.__traceback__)
    calls = [
        ("args", lambda: app.info("request %s done in %d ms", "/api/items/17", 12)),
        ("each level", lambda: each_level(deep)),
        ("log levels", lambda: [app.log(level, "log at %d", level) for level in (5, 15, 25, 35, 45, 55, 100)]),
        ("log with a bool level", lambda: app.log(True, "level True")),
        ("single mapping", lambda: app.info("%(a)s-%(b)d", {"a": "x", "b": 2})),
        ("empty mapping", lambda: app.info("%s", {})),
        ("a tuple argument", lambda: app.info("%s", (1, 2))),
        ("percent without args", lambda: app.info("100% sure")),
        ("message no str", lambda: app.info(Shown())),
        ("message with args no str", lambda: app.info(Shown(), "unused")),
        ("unicode", lambda: app.info("naïve ✓ %s", "日本")),
        ("nul in the message", lambda: app.info("cut\0here")),
        ("exception()", lambda: exception_in_except(app)),
        ("exc_info=True outside an except", lambda: app.error("none", exc_info=True)),
        ("exc_info tuple", lambda: app.error("tuple", exc_info=exc_info)),
        ("exc_info instance", lambda: app.error("instance", exc_info=error)),
        ("exc_info false", lambda: app.error("zero", exc_info=0)),
        ("exc_info 1 outside", lambda: app.warning("one", exc_info=1)),
        ("stack_info", lambda: app.info("stack", stack_info=True)),
        ("exc_info and stack_info", lambda: app.error("both", exc_info=error, stack_info=True)),
        ("stacklevel 1", lambda: log_through(app, 2)),
        ("stacklevel 2", lambda: log_through(app, 2, stacklevel=2)),
        ("stacklevel 3", lambda: log_through(app, 2, stacklevel=3)),
        ("stacklevel beyond the stack", lambda: log_through(app, 1, stacklevel=1000)),
        ("stacklevel 0", lambda: app.info("level zero", stacklevel=0)),
        ("exception() with stacklevel 2", lambda: exception_in_except(app, stacklevel=2)),
        ("warn()", lambda: app.warn("deprecated %s", "warn")),
        ("fatal()", lambda: app.fatal("fatal %s", "call")),
        ("module-level logging.info", lambda: logging.info("root %s", "logger")),
        ("module-level logging.log", lambda: logging.log(25, "root log")),
        ("LoggerAdapter", lambda: adapter.info("adapted %s", 1)),
        ("LoggerAdapter.exception", lambda: exception_in_except(adapter)),
        ("LoggerAdapter with extra", lambda: logging.LoggerAdapter(app, {"user": "u"}).info("extra")),
        ("extra=None", lambda: app.info("extra none", extra=None)),
        ("extra= with a field", lambda: app.info("extra field", extra={"user": "u"})),
        ("unknown keyword", lambda: app.info("unknown", colour=1)),
        ("missing message", lambda: app.info()),
        ("log without an int level", lambda: app.log("INFO", "named level")),
        ("bad arguments", lambda: app.info("bad %d", "x")),
        ("too many arguments", lambda: app.info("one %s", 1, 2)),
        ("lone surrogate", lambda: app.info("report-\udcff.csv")),
        ("a library logger with a NullHandler", lambda: lib.info("library %s", "call")),
        ("a logger class that overrides nothing", lambda: logging.getLogger("plain.one").info("plain")),
        ("a subclass calling logging's info", lambda: logging.getLogger("wrapping.one").info("%s", "inner")),
        ("a target that is gone", lambda: logging.getLogger("orphan").info("to nobody")),
        ("a sink that cannot write", lambda: logging.getLogger("full").info("to /dev/full")),
        ("a module logging while it is imported", lambda: import_afresh("imported_logging")),
        # Last: changing a level empties every isEnabledFor cache, and a call that finds no answer
        # there is the standard path's.
        ("bad arguments, raiseExceptions off",
         with_setting(lambda: setattr(logging, "raiseExceptions", False),
                      lambda: setattr(logging, "raiseExceptions", True), lambda: app.info("quiet %d", "x"))),
        ("disabled logger",
         with_setting(lambda: setattr(app, "disabled", True), lambda: setattr(app, "disabled", False),
                      lambda: app.warning("disabled"))),
        ("logging.disable",
         with_setting(lambda: logging.disable(logging.WARNING), lambda: logging.disable(logging.NOTSET),
                      lambda: (app.warning("below"), app.error("above")))),
        ("a parent's level",
         with_setting(lambda: app.setLevel(logging.ERROR), lambda: app.setLevel(logging.NOTSET),
                      lambda: (deep.warning("below"), deep.error("above")))),
        ("propagate off",
         with_setting(lambda: setattr(deep, "propagate", False), lambda: setattr(deep, "propagate", True),
                      lambda: deep.warning("no handler: lastResort"))),
        # Last: registering with an ABC changes what LogRecord takes for a mapping, for every later call.
        ("a built-in type registered as a Mapping",
         lambda: (collections.abc.Mapping.register(list), app.info("%(key)s", ["no mapping"]))),
    ]
    return calls


# Calls whose output goes to sinks only (none to stderr), for the threads.
THREADED = ["args", "each level", "single mapping", "exception()", "stack_info", "stacklevel 2", "LoggerAdapter",
            "a library logger with a NullHandler", "extra= with a field"]


# ---- the configurations ---------------------------------------------------------------------------


class Received(logging.Handler):
    """A handler of the program's: what it receives is part of the result."""

    def __init__(self, level=logging.NOTSET):
        super().__init__(level)
        self.setFormatter(logging.Formatter(RECEIVED_FORMAT))
        self.lines = []

    def emit(self, record):
        self.lines.append(self.format(record))


class Marked(logging.Filter):
    def filter(self, record):
        record.msg = f"filtered: {record.msg}"
        return True


def zelto_logger(directory, name):
    return Logger(name, Level.TRACE, handlers=[FileHandler(os.path.join(directory, f"{name}.log"), pattern=PATTERN)])


def configure(name, directory, received):
    """The logger tree of configuration `name`; returns what must stay alive."""
    root = logging.getLogger()
    root.setLevel(logging.DEBUG)
    keep = [zelto_logger(directory, "zelto-a"), zelto_logger(directory, "zelto-b")]
    keep.append(Logger("full", Level.TRACE, handlers=[FileHandler("/dev/full", pattern=PATTERN)]))
    logging.setLoggerClass(PlainLogger)
    logging.getLogger("plain.one")
    logging.setLoggerClass(Wrapping)
    logging.getLogger("wrapping.one")
    logging.setLoggerClass(logging.Logger)
    logging.getLogger("lib").addHandler(logging.NullHandler())
    logging.getLogger("orphan").addHandler(LoggingHandler("no-such-logger"))
    logging.getLogger("orphan").propagate = False
    logging.getLogger("full").addHandler(LoggingHandler("full"))
    logging.getLogger("full").propagate = False
    root.addHandler(LoggingHandler("zelto-a"))
    if name == "root":
        pass
    elif name == "tree":
        logging.getLogger("app").addHandler(LoggingHandler("zelto-b"))
        logging.getLogger("app.deep").addHandler(logging.NullHandler())
        logging.getLogger("app.deep.er").addHandler(LoggingHandler("zelto-b", level=logging.WARNING))
    elif name == "others":
        # Another handler sees records from WARNING on; a filter marks those of app.deep.er.
        root.addHandler(received)
        received.setLevel(logging.WARNING)
        logging.getLogger("app.deep.er").addFilter(Marked())
        logging.getLogger("lib").addHandler(Received())  # a second Received: not reported, but seen
    elif name == "formatted":
        # A LoggingHandler with a Formatter, and one with a filter.
        formatted = LoggingHandler("zelto-b")
        formatted.setFormatter(logging.Formatter("formatted %(message)s %(levelname)s"))
        logging.getLogger("app").addHandler(formatted)
        filtered = LoggingHandler("zelto-b")
        filtered.addFilter(Marked())
        logging.getLogger("lib").addHandler(filtered)
    else:
        raise SystemExit(f"unknown configuration {name}")
    return keep


# ---- running --------------------------------------------------------------------------------------


class StandardCalls:
    """Which calls made a LogRecord (took the standard path), seen through a profile hook."""

    def __init__(self):
        self.made = False

    def __call__(self, frame, event, argument):
        if event == "call" and frame.f_code.co_name == "makeRecord" and frame.f_code.co_filename == logging._srcfile:
            self.made = True


def run_main(calls):
    """Makes each call twice: first as a program's first call (which fills isEnabledFor's caches), then
    watched. Returns the ids of the calls that made a LogRecord the second time."""
    standard = []
    for case, call in calls:
        for watched in (False, True):
            probe = StandardCalls()
            sys.setprofile(probe if watched else None)
            try:
                call()
            except TypeError as error:
                print(f"{case}: TypeError: {error}", file=sys.stderr)
            finally:
                sys.setprofile(None)
        if probe.made:
            standard.append(case)
    return standard


def run_threads(calls):
    chosen = [call for case, call in calls if case in THREADED]
    idents = {}
    start = threading.Barrier(THREADS)

    def work(index):
        idents[threading.get_ident()] = index
        start.wait()
        for _ in range(25):
            for call in chosen:
                call()

    threads = [threading.Thread(target=work, args=(i,), name=f"worker-{i}") for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return idents


def named_threads(lines, idents):
    """Lines with each thread's ident (the pattern's %t) replaced by its index."""
    main = threading.get_ident()
    names = {str(ident): f"thread-{index}" for ident, index in idents.items()}
    names[str(main)] = "main"
    return [" ".join(names.get(part.strip("[]"), part) for part in line.split(" ")) for line in lines]


def main():
    configuration, accelerated, directory, modules = sys.argv[1], sys.argv[2] == "1", sys.argv[3], sys.argv[4]
    with open(os.path.join(modules, "imported_logging.py"), "w") as module:
        module.write(IMPORTED)
    sys.path.insert(0, modules)
    received = Received()
    keep = configure(configuration, directory, received)
    if accelerated:
        accelerate_logging()
    calls = corpus()
    captured = io.StringIO()
    real_stderr, sys.stderr = sys.stderr, captured
    try:
        standard = run_main(calls)
    finally:
        sys.stderr = real_stderr
    received_main = list(received.lines)
    files = {name: open(os.path.join(directory, name), encoding="utf-8", errors="backslashreplace").read()
             for name in sorted(os.listdir(directory))}
    for name in files:
        os.truncate(os.path.join(directory, name), 0)
    idents = run_threads(calls)
    threaded = []
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), encoding="utf-8", errors="backslashreplace") as file:
            threaded += [f"{name}: {line}" for line in file.read().splitlines()]
    threaded += [f"received: {line}" for line in received.lines[len(received_main):]]
    del keep
    print(json.dumps({
        "sinks": {name: named_threads(text.splitlines(), {}) for name, text in files.items()},
        "received": named_threads(received_main, {}),
        "stderr": captured.getvalue(),
        "threads": sorted(named_threads(threaded, idents)),
        "standard": standard,
    }))


if __name__ == "__main__":
    main()
