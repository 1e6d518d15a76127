"""Logging a record to a file: zelto's Logger beside the standard library,
picologging and loguru, and beside the floors zelto cannot go below.

Three sections, each measured in one process and one run with every case
open side by side and measured in turns:

- logging_file: `info` of one 60-byte message per record, written to a file
  with the file handler's default pattern "[%Y-%m-%d %H:%M:%S.%e] [%n]
  [%^%l%$] %v" or each library's closest equivalent. Compared at equal
  durability: zelto's default, the standard library, picologging and loguru
  all hand every record to the operating system before the call returns.
  zelto's opt-in fast mode, which lets info records wait up to a second, is
  measured beside them;
- logging_rotating: the same `info` into a rotating file handler (zelto's,
  which processes sharing the file may all rotate, and the standard
  library's), with a size limit the run never reaches, beside zelto's plain
  file handler: what looking after the file's size costs a record;
- logging_disabled: `debug` on loggers set to INFO, so nothing is written;
- stdlib_logging_file: a call of the standard library's logging API,
  `info("request %s done in %d ms", path, ms)` on a logging.Logger, written to
  a file by the standard library's FileHandler, by zelto's PyLogHandler and
  LoggingHandler and by picologging, beside the floor of the standard
  library's own machinery with a handler that does nothing.

The floors are a native function taking the level methods' arguments that
only parses them and reads the UTF-8 text, and spdlog alone writing the same
record from a C++ loop (both in zelto._testing), flushing every record or
buffering.

Every file is read back afterwards: a case whose file does not hold exactly
one line ending in the message per record it logged fails the run.
"""

from __future__ import annotations

import logging
import logging.handlers
import os
import tempfile
import time
from contextlib import AbstractContextManager, ExitStack, contextmanager
from dataclasses import dataclass
from functools import partial
from itertools import repeat
from typing import Callable, Iterator

import harness

MESSAGE = "order 18342 shipped from warehouse 17 in 4.7 ms (cache hit)."
assert len(MESSAGE.encode()) == 60
LOGGER_NAME = "bench"

STDLIB_FORMAT = "[%(asctime)s.%(msecs)03d] [%(name)s] [%(levelname)s] %(message)s"
DATE_FORMAT = "%Y-%m-%d %H:%M:%S"
# picologging 0.9 prints %(msecs) as garbage, so its stamps stop at seconds.
PICOLOGGING_FORMAT = "[%(asctime)s] [%(name)s] [%(levelname)s] %(message)s"
LOGURU_FORMAT = "[{time:YYYY-MM-DD HH:mm:ss.SSS}] [{extra[name]}] [{level}] {message}"

ZELTO = "zelto Logger.info"
ZELTO_FAST = "zelto Logger.info, fast mode"
FAST_MODE_NOTE = "set_flush_policy(Level.WARN, 1.0): info records wait up to 1 s"
BRIDGE = "zelto PyLogHandler"
STDLIB = "stdlib logging"
PICOLOGGING = "picologging"
LOGURU = "loguru"
CALL_FLOOR = "floor: native call"
CALL_FLOOR_NOTE = "parse the arguments, read the UTF-8 text"
SPDLOG_FLOOR = "floor: spdlog alone"
SPDLOG_BUFFERED_FLOOR = "floor: spdlog alone, buffered"
ZELTO_ROTATING = "zelto Logger.info, rotating file"
STDLIB_ROTATING = "stdlib logging, rotating file"
NEVER_FULL = 1 << 40  # bytes: a rotating file's limit that no run reaches, so that every record stays in one file
FLOORS = "floor: native call + spdlog"
BUFFERED_FLOORS = "floor: native call + spdlog, buffered"
ZELTO_DISABLED = "zelto Logger.debug"
STDLIB_DISABLED = "stdlib logging.debug"

STDLIB_CALL_PATH, STDLIB_CALL_MS = "/api/items/17", 12
STDLIB_CALL_MESSAGE = f"request {STDLIB_CALL_PATH} done in {STDLIB_CALL_MS} ms"
STDLIB_FILE = "stdlib FileHandler"
PYLOG_HANDLER = "zelto PyLogHandler"
LOGGING_HANDLER = "zelto LoggingHandler"
LOGGING_HANDLER_FAST = "zelto LoggingHandler, fast mode"
PICOLOGGING_FILE = "picologging FileHandler"
MACHINERY_FLOOR = "floor: logging's machinery, a handler that does nothing"
ACCELERATED = "zelto accelerate_logging(), LoggingHandler on the root"
ACCELERATED_FAST = "zelto accelerate_logging(), fast mode"
STDLIB_BELOW_LEVEL = "stdlib debug(), below the level"
ACCELERATED_BELOW_LEVEL = "zelto accelerate_logging(), debug() below the level"

Log = Callable[[int], None]  # makes `count` logging calls


def calls_of(function: Callable[[str], object]) -> Log:
    def log(count: int) -> None:
        for _ in repeat(None, count):
            function(MESSAGE)

    return log


# ---- the loggers -------------------------------------------------------------------------------
# Each opens a logger on a file and yields its Log; the file is closed once the
# context exits and the caller has dropped the Log.


@contextmanager
def zelto_logger(path: str, method: str) -> Iterator[Log]:
    from zelto.scribalt.scribalt import FileHandler, Level, Logger

    # The file closes with the last reference to the Logger.
    yield calls_of(getattr(Logger(LOGGER_NAME, Level.INFO, handlers=[FileHandler(path)]), method))


@contextmanager
def zelto_rotating_logger(path: str, method: str) -> Iterator[Log]:
    from zelto.scribalt.scribalt import Level, Logger, RotatingFileHandler

    handler = RotatingFileHandler(path, max_size=NEVER_FULL, max_files=3)
    yield calls_of(getattr(Logger(LOGGER_NAME, Level.INFO, handlers=[handler]), method))


@contextmanager
def zelto_fast_logger(path: str, method: str) -> Iterator[Log]:
    from zelto.scribalt.scribalt import FileHandler, Level, Logger

    logger = Logger(LOGGER_NAME, Level.INFO, handlers=[FileHandler(path)])
    logger.set_flush_policy(Level.WARN, 1.0)
    yield calls_of(getattr(logger, method))


@contextmanager
def bridged_stdlib_logger(path: str, method: str) -> Iterator[Log]:
    """A standard logging call routed through PyLogHandler to a native file sink."""
    from zelto.scribalt.scribalt import FileHandler, Level, Logger

    root = logging.getLogger()
    saved_handlers, saved_level = root.handlers[:], root.level
    # As the process default, this Logger takes over the root logger.
    Logger(LOGGER_NAME, Level.INFO, handlers=[FileHandler(path)], set_default=True)
    try:
        yield calls_of(getattr(logging.getLogger("bridged"), method))
    finally:
        # Another default lets the file logger go, which closes its file.
        Logger("after-bench", set_default=True, intercept_stdlib_logging=False)
        root.handlers[:] = saved_handlers
        root.setLevel(saved_level)


@contextmanager
def stdlib_logger(path: str, method: str) -> Iterator[Log]:
    with file_logger(logging, STDLIB_FORMAT, path) as logger:
        yield calls_of(getattr(logger, method))


@contextmanager
def stdlib_rotating_logger(path: str, method: str) -> Iterator[Log]:
    handler = logging.handlers.RotatingFileHandler(path, maxBytes=NEVER_FULL, backupCount=3)
    with file_logger(logging, STDLIB_FORMAT, path, handler) as logger:
        yield calls_of(getattr(logger, method))


@contextmanager
def picologging_logger(path: str, method: str) -> Iterator[Log]:
    import picologging

    with file_logger(picologging, PICOLOGGING_FORMAT, path) as logger:
        yield calls_of(getattr(logger, method))


@contextmanager
def file_logger(package, record_format: str, path: str, handler=None, name: str = LOGGER_NAME):
    """handled_logger() with `handler` (by default a FileHandler on `path`) formatting records with
    `record_format`."""
    if handler is None:
        handler = package.FileHandler(path)
    handler.setFormatter(package.Formatter(record_format, DATE_FORMAT))
    with handled_logger(name, handler, package) as logger:
        yield logger


@contextmanager
def loguru_logger(path: str, method: str) -> Iterator[Log]:
    from loguru import logger

    logger.remove()  # the sink on stderr it starts with
    sink = logger.add(path, format=LOGURU_FORMAT, level="INFO")
    try:
        yield calls_of(getattr(logger.bind(name=LOGGER_NAME), method))
    finally:
        logger.remove(sink)


@contextmanager
def call_floor(path: str, method: str) -> Iterator[Log]:
    from zelto import _testing

    yield calls_of(_testing.logging_call_floor)


def spdlog_alone(durable: bool):
    @contextmanager
    def open_file(path: str, method: str) -> Iterator[Log]:
        from zelto import _testing
        from zelto.scribalt.scribalt import FileHandler

        pattern = FileHandler(path).pattern

        def log(count: int) -> None:
            _testing.logging_spdlog_file(path, pattern, LOGGER_NAME, MESSAGE, count, durable)

        yield log

    return open_file


# ---- the standard library's logging calls ------------------------------------------------------
# Each yields a Log making `logging.Logger.info("request %s done in %d ms", path, ms)` calls on a
# logger of its own (at INFO, not propagating) whose only handler is the case's.


def stdlib_calls_of(logger) -> Log:
    info = logger.info

    def log(count: int) -> None:
        for _ in repeat(None, count):
            info("request %s done in %d ms", STDLIB_CALL_PATH, STDLIB_CALL_MS)

    return log


@contextmanager
def stdlib_file_handler(path: str, method: str) -> Iterator[Log]:
    with file_logger(logging, STDLIB_FORMAT, path, name="app.stdlib") as logger:
        yield stdlib_calls_of(logger)


@contextmanager
def picologging_file_handler(path: str, method: str) -> Iterator[Log]:
    import picologging

    with file_logger(picologging, PICOLOGGING_FORMAT, path, name="app.picologging") as logger:
        yield stdlib_calls_of(logger)


@contextmanager
def pylog_handler(path: str, method: str) -> Iterator[Log]:
    """PyLogHandler writes to the process default logger: a file logger, for the run."""
    from zelto.scribalt.scribalt import FileHandler, Level, Logger, PyLogHandler

    Logger(LOGGER_NAME, Level.INFO, handlers=[FileHandler(path)], set_default=True, intercept_stdlib_logging=False)
    try:
        with handled_logger("app.pylog", PyLogHandler(logging.DEBUG)) as logger:
            yield stdlib_calls_of(logger)
    finally:
        # Another default lets the file logger go, which closes its file.
        Logger("after-bench", set_default=True, intercept_stdlib_logging=False)


def logging_handler(fast: bool):
    @contextmanager
    def open_file(path: str, method: str) -> Iterator[Log]:
        from zelto.scribalt.scribalt import FileHandler, Level, Logger, LoggingHandler

        name = f"{LOGGER_NAME}.logging-handler{'.fast' if fast else ''}"
        target = Logger(name, Level.INFO, handlers=[FileHandler(path)])
        if fast:
            target.set_flush_policy(Level.WARN, 1.0)
        with handled_logger(f"app.{name}", LoggingHandler(name)) as logger:
            yield stdlib_calls_of(logger)
        del target  # the file closes with the last reference to the Logger

    return open_file


class DoNothingHandler(logging.Handler):
    def emit(self, record: logging.LogRecord) -> None:
        pass


@contextmanager
def machinery_floor(path: str, method: str) -> Iterator[Log]:
    with handled_logger("app.floor", DoNothingHandler()) as logger:
        yield stdlib_calls_of(logger)


@contextmanager
def handled_logger(name: str, handler, package=logging):
    """The logger `name` of `package` (logging, or a package with its API) at INFO, writing only to
    `handler`; as it was afterwards, with the handler closed."""
    logger = package.getLogger(name)
    saved_level, saved_propagate = logger.level, logger.propagate
    logger.setLevel(package.INFO)
    logger.propagate = False
    logger.addHandler(handler)
    try:
        yield logger
    finally:
        logger.removeHandler(handler)
        handler.close()
        logger.setLevel(saved_level)
        logger.propagate = saved_propagate


# ---- accelerate_logging() ----------------------------------------------------------------------
# The same calls with zelto's native level methods in place of logging's, only while the case is
# measured: the other cases of the run call logging's own. Each binds its method once acceleration
# is on, as the other cases bind theirs.


def accelerated_calls_of(logger, method: str = "info") -> Log:
    from zelto.scribalt.scribalt import accelerate_logging

    def log(count: int) -> None:
        accelerate_logging()
        try:
            call = getattr(logger, method)
            for _ in repeat(None, count):
                call("request %s done in %d ms", STDLIB_CALL_PATH, STDLIB_CALL_MS)
        finally:
            accelerate_logging(False)

    return log


@contextmanager
def accelerated_root(path: str, method: str) -> Iterator[Log]:
    """`logging.getLogger("app.accelerated")`, propagating to a root logger at INFO whose one handler is
    capture_logging()'s LoggingHandler for a file Logger."""
    from zelto.scribalt.scribalt import FileHandler, Level, Logger, capture_logging

    name = f"{LOGGER_NAME}.accelerated"
    target = Logger(name, Level.INFO, handlers=[FileHandler(path)])
    root = logging.getLogger()
    saved_handlers, saved_level = root.handlers[:], root.level
    handler = capture_logging(name, level=logging.INFO, replace=True)
    try:
        yield accelerated_calls_of(logging.getLogger("app.accelerated"))
    finally:
        root.removeHandler(handler)
        root.handlers[:] = saved_handlers
        root.setLevel(saved_level)
        del target  # the file closes with the last reference to the Logger


@contextmanager
def accelerated_fast(path: str, method: str) -> Iterator[Log]:
    from zelto.scribalt.scribalt import FileHandler, Level, Logger, LoggingHandler

    name = f"{LOGGER_NAME}.accelerated.fast"
    target = Logger(name, Level.INFO, handlers=[FileHandler(path)])
    target.set_flush_policy(Level.WARN, 1.0)
    with handled_logger(f"app.{name}", LoggingHandler(name)) as logger:
        yield accelerated_calls_of(logger)
    del target


@contextmanager
def stdlib_below_level(path: str, method: str) -> Iterator[Log]:
    with file_logger(logging, STDLIB_FORMAT, path, name="app.stdlib.below") as logger:
        debug = logger.debug

        def log(count: int) -> None:
            for _ in repeat(None, count):
                debug("request %s done in %d ms", STDLIB_CALL_PATH, STDLIB_CALL_MS)

        yield log


@contextmanager
def accelerated_below_level(path: str, method: str) -> Iterator[Log]:
    from zelto.scribalt.scribalt import FileHandler, Level, Logger, LoggingHandler

    name = f"{LOGGER_NAME}.accelerated.below"
    target = Logger(name, Level.INFO, handlers=[FileHandler(path)])
    with handled_logger(f"app.{name}", LoggingHandler(name)) as logger:
        yield accelerated_calls_of(logger, "debug")
    del target


def accelerated_writers(writer) -> list[Writer]:
    return [
        writer(ACCELERATED, accelerated_root, note="the default: each record handed to the OS"),
        writer(ACCELERATED_FAST, accelerated_fast, note=FAST_MODE_NOTE),
        writer(STDLIB_BELOW_LEVEL, stdlib_below_level, writes_file=False, note="logging.FileHandler, logger at INFO"),
        writer(ACCELERATED_BELOW_LEVEL, accelerated_below_level, writes_file=False,
               note="a LoggingHandler, logger at INFO"),
    ]


def check_accelerated(section: harness.Section) -> None:
    section.check(f"{ACCELERATED} vs {STDLIB_FILE}", section.ratio(ACCELERATED), at_least=4)
    section.check(f"{ACCELERATED} vs {PICOLOGGING_FILE}", section.ratio(ACCELERATED, PICOLOGGING_FILE), at_least=2)
    section.check(f"{ACCELERATED_BELOW_LEVEL} time / {STDLIB_BELOW_LEVEL} time",
                  section.ratio(STDLIB_BELOW_LEVEL, ACCELERATED_BELOW_LEVEL), at_most=0.5)


# ---- measuring ---------------------------------------------------------------------------------


@dataclass
class Writer:
    label: str
    open: Callable[[str, str], AbstractContextManager[Log]]  # (path, method name)
    writes_file: bool = True
    note: str = ""
    calls: int = 0
    message: str = MESSAGE  # what each line of the file ends in

    def filename(self, directory: str) -> str:
        return os.path.join(directory, self.label.replace(" ", "_").replace(":", "") + ".log")


def calibrated_count(log: Log, seconds: float) -> int:
    """How many calls take about `seconds`; the calls made to find out also warm the case up."""
    count = 16
    while True:
        start = time.perf_counter()
        log(count)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds / 8:
            return max(1, round(count * seconds / elapsed))
        count *= 4


def measure_in_turns(writers: list[Writer], method: str, seconds: float, repeats: int) -> list[harness.Case]:
    """Measures every writer `repeats` times, one turn each per round, so drifts in the machine's speed
    reach all of them alike. Checks each file afterwards."""
    with tempfile.TemporaryDirectory(prefix="zelto-bench-") as directory:
        with ExitStack() as stack:
            logs = [counted(writer, stack.enter_context(writer.open(writer.filename(directory), method)))
                    for writer in writers]
            rates = harness.in_turns({writer.label: partial(rate_of, log, calibrated_count(log, seconds))
                                      for writer, log in zip(writers, logs)}, repeats)
            del logs  # a Log may hold the last reference to its logger, whose file then closes
        for writer in writers:
            check_file(writer, writer.filename(directory))
    return [harness.case_from_rates(writer.label, rates[writer.label], writer.note) for writer in writers]


def counted(writer: Writer, log: Log) -> Log:
    def run(count: int) -> None:
        log(count)
        writer.calls += count

    return run


def rate_of(log: Log, count: int) -> float:
    def run() -> int:
        log(count)
        return count

    return harness.measure(run, 1)[0]


def check_file(writer: Writer, path: str) -> None:
    """The file must hold one line per call, each ending in the message (none if it logs below the level)."""
    expected = writer.calls if writer.writes_file else 0
    lines = records = 0
    if os.path.exists(path):
        ending = writer.message.encode() + b"\n"
        with open(path, "rb") as file:
            for line in file:
                lines += 1
                records += line.endswith(ending)
    if lines != expected or records != expected:
        raise RuntimeError(f"{writer.label}: {path} holds {lines} lines, {records} of them the message, "
                           f"after {writer.calls} calls; expected {expected}")


def sum_of_times(label: str, *parts: harness.Case, note: str) -> harness.Case:
    """A case whose time per operation is the sum of the parts' times."""
    return harness.Case(label, 1.0 / sum(1.0 / part.rate for part in parts), note=note)


def durations(quick: bool) -> tuple[float, int]:
    """Seconds per measurement and repeats per case."""
    return (0.05, 3) if quick else (0.1, 11)


# ---- the sections ------------------------------------------------------------------------------


def logging_file(quick: bool) -> harness.Section:
    writers = [
        Writer(ZELTO, zelto_logger, note="the default: each record handed to the OS"),
        Writer(ZELTO_FAST, zelto_fast_logger, note=FAST_MODE_NOTE),
        Writer(BRIDGE, bridged_stdlib_logger, note="a logging call routed to the native sink"),
        Writer(STDLIB, stdlib_logger),
        Writer(PICOLOGGING, picologging_logger, note="stamps to the second"),
        Writer(LOGURU, loguru_logger),
        Writer(CALL_FLOOR, call_floor, writes_file=False, note=CALL_FLOOR_NOTE),
        Writer(SPDLOG_FLOOR, spdlog_alone(durable=True), note="C++ loop, same pattern and file sink, flush_on(trace)"),
        Writer(SPDLOG_BUFFERED_FLOOR, spdlog_alone(durable=False), note="C++ loop, same pattern and file sink"),
    ]
    section = harness.Section(
        key="logging_file",
        title="Logging to a file",
        unit="records",
        reference=STDLIB,
        description=(
            f"One `info` call per record of a 60-byte message, appended to a file in a temporary directory with "
            f"the pattern `[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v` (zelto, spdlog), `{STDLIB_FORMAT}` "
            f"(logging, picologging without milliseconds) or `{LOGURU_FORMAT}` (loguru). The cases compare at "
            f"equal durability: \"{ZELTO}\" (zelto's default), the standard library, picologging and loguru all "
            f"hand every record to the operating system before the call returns. \"{ZELTO_FAST}\" is zelto "
            f"opted into buffering with `set_flush_policy(Level.WARN, 1.0)`: info records wait in a 64 KiB buffer "
            f"for at most a second. \"{BRIDGE}\" is `logging.getLogger(...).info` routed through PyLogHandler to "
            f"a zelto Logger made the process default. The floors are what a level method cannot avoid: "
            f"\"{CALL_FLOOR}\" is a native function taking the level methods' arguments that only parses them and "
            f"reads the message's UTF-8 text, \"{SPDLOG_FLOOR}\" logs the same record through an spdlog logger "
            f"from a C++ loop, flushing each record (\"{SPDLOG_BUFFERED_FLOOR}\": buffering), and \"{FLOORS}\" "
            f"and \"{BUFFERED_FLOORS}\" are the sums of the native call's time and spdlog's."),
        cases=measure_in_turns(writers, "info", *durations(quick)),
    )
    section.cases.append(sum_of_times(FLOORS, section.case(CALL_FLOOR), section.case(SPDLOG_FLOOR),
                                      note="sum of the two floors' times"))
    section.cases.append(sum_of_times(BUFFERED_FLOORS, section.case(CALL_FLOOR), section.case(SPDLOG_BUFFERED_FLOOR),
                                      note="sum of the two floors' times"))
    section.check(f"{ZELTO} vs {STDLIB}", section.ratio(ZELTO), at_least=5)
    section.check(f"{ZELTO} vs {PICOLOGGING}", section.ratio(ZELTO, PICOLOGGING), at_least=1.5)
    section.check(f"{ZELTO_FAST} vs {STDLIB}", section.ratio(ZELTO_FAST), at_least=25)
    section.check(f"{ZELTO} time / ({FLOORS}) time", section.ratio(FLOORS, ZELTO), at_most=1.5)
    section.check(f"{ZELTO_FAST} time / ({BUFFERED_FLOORS}) time", section.ratio(BUFFERED_FLOORS, ZELTO_FAST),
                  at_most=1.5)
    return section


def logging_rotating(quick: bool) -> harness.Section:
    writers = [
        Writer(ZELTO_ROTATING, zelto_rotating_logger, note="rotates under a lock, by the file's own size"),
        Writer(ZELTO, zelto_logger, note="a plain file, for the cost of the rotation's bookkeeping"),
        Writer(STDLIB_ROTATING, stdlib_rotating_logger, note="logging.handlers.RotatingFileHandler"),
    ]
    section = harness.Section(
        key="logging_rotating",
        title="Logging to a rotating file",
        unit="records",
        reference=STDLIB_ROTATING,
        description=(
            f"The records of \"Logging to a file\" through rotating file handlers whose size limit the run never "
            f"reaches: zelto's `RotatingFileHandler` (which several processes may write and rotate together: it "
            f"looks at the file's real size after every sixteenth of the limit it wrote) and the standard "
            f"library's `RotatingFileHandler`, beside zelto's plain `FileHandler`. Every record is handed to the "
            f"operating system before the call returns."),
        cases=measure_in_turns(writers, "info", *durations(quick)),
    )
    section.check(f"{ZELTO_ROTATING} vs {STDLIB_ROTATING}", section.ratio(ZELTO_ROTATING), at_least=5)
    section.check(f"{ZELTO_ROTATING} time / {ZELTO} time", section.ratio(ZELTO, ZELTO_ROTATING), at_most=1.2)
    return section


def logging_disabled(quick: bool) -> harness.Section:
    writers = [
        Writer(ZELTO_DISABLED, zelto_logger, writes_file=False),
        Writer(STDLIB_DISABLED, stdlib_logger, writes_file=False),
        Writer("picologging debug", picologging_logger, writes_file=False),
        Writer("loguru debug", loguru_logger, writes_file=False),
        Writer(CALL_FLOOR, call_floor, writes_file=False, note=CALL_FLOOR_NOTE),
    ]
    section = harness.Section(
        key="logging_disabled",
        title="A call below the logger's level",
        unit="calls",
        reference=STDLIB_DISABLED,
        description=("`debug` of the same 60-byte message on loggers set to INFO, each with its file handler "
                     "in place; the files stay empty."),
        cases=measure_in_turns(writers, "debug", *durations(quick)),
    )
    section.check(f"{ZELTO_DISABLED} time / {STDLIB_DISABLED} time", section.ratio(STDLIB_DISABLED, ZELTO_DISABLED),
                  at_most=0.6)
    return section


def stdlib_logging_file(quick: bool) -> harness.Section:
    def writer(label: str, open_log, **options) -> Writer:
        return Writer(label, open_log, message=STDLIB_CALL_MESSAGE, **options)

    writers = [
        writer(STDLIB_FILE, stdlib_file_handler, note="logging.FileHandler"),
        writer(PYLOG_HANDLER, pylog_handler, note="to the process default Logger"),
        writer(LOGGING_HANDLER, logging_handler(fast=False), note="the default: each record handed to the OS"),
        writer(LOGGING_HANDLER_FAST, logging_handler(fast=True), note=FAST_MODE_NOTE),
        writer(PICOLOGGING_FILE, picologging_file_handler, note="stamps to the second"),
        writer(MACHINERY_FLOOR, machinery_floor, writes_file=False, note="a logging.Handler whose emit() passes"),
        *accelerated_writers(writer),
    ]
    section = harness.Section(
        key="stdlib_logging_file",
        title="Standard logging calls to a file",
        unit="records",
        reference=STDLIB_FILE,
        description=(
            f"`logging.getLogger(...).info(\"request %s done in %d ms\", path, ms)`: a call of the standard "
            f"library's logging API, on a logger at INFO whose only handler writes the record to a file, with the "
            f"format `{STDLIB_FORMAT}` (the standard library; picologging's own API, without milliseconds) or "
            f"zelto's file pattern `[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v`. \"{STDLIB_FILE}\", \"{PYLOG_HANDLER}\" "
            f"(to a file Logger made the process default), \"{LOGGING_HANDLER}\" (to a file Logger by name) and "
            f"picologging hand every record to the operating system before the call returns; "
            f"\"{LOGGING_HANDLER_FAST}\" writes to a Logger opted into buffering with "
            f"`set_flush_policy(Level.WARN, 1.0)`. \"{MACHINERY_FLOOR}\" is what every handler of the standard "
            f"library's API costs: the logger's level test, the LogRecord, the handler's lock and filters, and a "
            f"Python emit() that does nothing. \"{ACCELERATED}\" is the same call after `accelerate_logging()` on "
            f"a logger that propagates to a root logger whose one handler is `capture_logging()`'s LoggingHandler "
            f"(\"{ACCELERATED_FAST}\": a LoggingHandler of its own, to a Logger opted into buffering); "
            f"\"{STDLIB_BELOW_LEVEL}\" and \"{ACCELERATED_BELOW_LEVEL}\" are `debug()` calls of it on loggers at "
            f"INFO, which write nothing."),
        cases=measure_in_turns(writers, "info", *durations(quick)),
    )
    section.check(f"{LOGGING_HANDLER} vs {STDLIB_FILE}", section.ratio(LOGGING_HANDLER), at_least=1.6)
    section.check(f"{PYLOG_HANDLER} vs {STDLIB_FILE}", section.ratio(PYLOG_HANDLER), at_least=1.4)
    section.check(f"{LOGGING_HANDLER} time / {MACHINERY_FLOOR} time", section.ratio(MACHINERY_FLOOR, LOGGING_HANDLER),
                  at_most=1.4)
    check_accelerated(section)
    return section


SECTIONS = [logging_file, logging_rotating, logging_disabled, stdlib_logging_file]
