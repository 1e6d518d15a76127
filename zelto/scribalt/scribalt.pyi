"""Native loggers on spdlog."""

import enum
import logging
from typing import SupportsInt, TypeVar

from typing_extensions import CapsuleType, Self, disjoint_base

# Native functions for other extension modules (zelto/scribalt.hpp).
__pyx_capi__: dict[str, CapsuleType]

class Level(enum.IntEnum):
    """Log levels in spdlog's numbering, TRACE 0 to CRITICAL 5; OFF 6 writes nothing."""

    TRACE = 0
    DEBUG = 1
    INFO = 2
    WARN = 3
    ERROR = 4
    CRITICAL = 5
    OFF = 6

# Handler descriptions: passive records that a Logger reads once, while it is
# built. Level fields read back as Level members and accept anything with an
# integer value; text fields read back None after `del` or an unpickling
# without one.

@disjoint_base
class LogHandler:
    """The base of the handler descriptions; a Logger takes only its subclasses."""

    def __init__(self, color: bool = True, pattern: str = ..., level: SupportsInt = ...) -> None:
        """color: colour the level names on console sinks (the pattern's %^..%$).
        pattern: the spdlog pattern of each record, '[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v' by default.
        level: the lowest level the sink writes.
        """
    @property
    def color(self) -> bool:
        """Whether console sinks colour the level names."""
    @color.setter
    def color(self, value: object) -> None: ...
    @property
    def pattern(self) -> str | None:
        """The spdlog pattern of each record, or None once deleted (a Logger refuses None)."""
    @pattern.setter
    def pattern(self, value: str | None) -> None: ...
    @pattern.deleter
    def pattern(self) -> None: ...
    @property
    def level(self) -> Level:
        """The lowest level the sink writes."""
    @level.setter
    def level(self, value: SupportsInt) -> None: ...

@disjoint_base
class StdoutHandler(LogHandler):
    """Standard output, from `level` up to `max_level`."""

    def __init__(
        self,
        color: bool = False,
        pattern: str = ...,
        level: SupportsInt = ...,
        max_level: SupportsInt = ...,
    ) -> None:
        """color: colour the level names.
        pattern: the spdlog pattern of each record.
        level: the lowest level written (TRACE by default).
        max_level: the highest level written (INFO by default).
        """
    @property
    def max_level(self) -> Level:
        """The highest level the sink writes."""
    @max_level.setter
    def max_level(self, value: SupportsInt) -> None: ...

class StderrHandler(LogHandler):
    """Standard error, from `level` up."""

    def __init__(self, color: bool = False, pattern: str = ..., level: SupportsInt = ...) -> None:
        """color: colour the level names.
        pattern: the spdlog pattern of each record.
        level: the lowest level written (WARN by default).
        """

class BasicConsoleHandler(LogHandler):
    """Standard output, every level from `level` up."""

    def __init__(self, color: bool = False, pattern: str = ..., level: SupportsInt = ...) -> None:
        """color: colour the level names.
        pattern: the spdlog pattern of each record.
        level: the lowest level written (TRACE by default).
        """

@disjoint_base
class ConsoleHandler(LogHandler):
    """Standard output up to `max_stdout_level`, standard error above it; its own `level` stays TRACE."""

    def __init__(
        self,
        color: bool = True,
        pattern: str = ...,
        max_stdout_level: SupportsInt = ...,
        min_level: SupportsInt = ...,
    ) -> None:
        """color: colour the level names.
        pattern: the spdlog pattern of each record.
        max_stdout_level: the highest level on standard output; higher ones go to standard error (INFO by default).
        min_level: the lowest level written at all (TRACE by default).
        """
    @property
    def max_stdout_level(self) -> Level:
        """The highest level on standard output; higher ones go to standard error."""
    @max_stdout_level.setter
    def max_stdout_level(self, value: SupportsInt) -> None: ...
    @property
    def min_level(self) -> Level:
        """The lowest level written at all."""
    @min_level.setter
    def min_level(self, value: SupportsInt) -> None: ...

@disjoint_base
class FileHandler(LogHandler):
    """A file, from `level` up; opened when a Logger is built, closed when the Logger goes."""

    def __init__(
        self,
        filename: str,
        color: bool = False,
        pattern: str = ...,
        level: SupportsInt = ...,
        overwrite: bool = False,
    ) -> None:
        """filename: the file's path.
        color: kept, but a file always gets plain text.
        pattern: the spdlog pattern of each record.
        level: the lowest level written (TRACE by default).
        overwrite: empty an existing file instead of appending to it.
        """
    @property
    def filename(self) -> str | None:
        """The file's path, or None once deleted (a Logger refuses None)."""
    @filename.setter
    def filename(self, value: str | None) -> None: ...
    @filename.deleter
    def filename(self) -> None: ...
    @property
    def overwrite(self) -> bool:
        """Whether an existing file is emptied instead of appended to."""
    @overwrite.setter
    def overwrite(self, value: object) -> None: ...

@disjoint_base
class RotatingFileHandler(FileHandler):
    """A file that starts anew when it would outgrow `max_size`, keeping `max_files` older ones (app.1.log, ...)."""

    def __init__(
        self,
        filename: str,
        pattern: str = ...,
        level: SupportsInt = ...,
        max_size: int = 1048576,
        max_files: int = 3,
    ) -> None:
        """filename: the current file's path; older ones get .1, .2, ... before the extension.
        pattern: the spdlog pattern of each record.
        level: the lowest level written (TRACE by default).
        max_size: the largest size of one file, in bytes (at least 1).
        max_files: how many older files are kept.
        """
    @property
    def max_size(self) -> int:
        """The largest size of one file, in bytes."""
    @max_size.setter
    def max_size(self, value: int) -> None: ...
    @property
    def max_files(self) -> int:
        """How many older files are kept."""
    @max_files.setter
    def max_files(self, value: int) -> None: ...

@disjoint_base
class ColorScheme:
    """One console colour code per level; -1 leaves that level's colour alone."""

    def __init__(
        self,
        trace_color: SupportsInt = -1,
        debug_color: SupportsInt = -1,
        info_color: SupportsInt = -1,
        warn_color: SupportsInt = -1,
        error_color: SupportsInt = -1,
        critical_color: SupportsInt = -1,
    ) -> None:
        """trace_color: TRACE's colour: 30-37 and 90-97 basic ANSI colours, any other 0-255 a 256-colour code.
        debug_color: DEBUG's colour, likewise.
        info_color: INFO's colour, likewise.
        warn_color: WARN's colour, likewise.
        error_color: ERROR's colour, likewise.
        critical_color: CRITICAL's colour, likewise.
        """
    @property
    def trace_color(self) -> int:
        """The colour code of TRACE's level name; -1 leaves it alone."""
    @trace_color.setter
    def trace_color(self, value: SupportsInt) -> None: ...
    @property
    def debug_color(self) -> int:
        """The colour code of DEBUG's level name; -1 leaves it alone."""
    @debug_color.setter
    def debug_color(self, value: SupportsInt) -> None: ...
    @property
    def info_color(self) -> int:
        """The colour code of INFO's level name; -1 leaves it alone."""
    @info_color.setter
    def info_color(self, value: SupportsInt) -> None: ...
    @property
    def warn_color(self) -> int:
        """The colour code of WARN's level name; -1 leaves it alone."""
    @warn_color.setter
    def warn_color(self, value: SupportsInt) -> None: ...
    @property
    def error_color(self) -> int:
        """The colour code of ERROR's level name; -1 leaves it alone."""
    @error_color.setter
    def error_color(self, value: SupportsInt) -> None: ...
    @property
    def critical_color(self) -> int:
        """The colour code of CRITICAL's level name; -1 leaves it alone."""
    @critical_color.setter
    def critical_color(self, value: SupportsInt) -> None: ...

# The level methods write `msg` (cut at its first NUL) at their level. On
# console sinks it may be styled: fg_color and bg_color 0..255 (30..37,
# 90..97 and 40..47, 100..107 as the basic ANSI codes, others as 256-colour
# codes), effect 1..7 or 9 (ANSI SGR: 1 bold, 3 italic, 4 underline, ...);
# -1 and any other value leave the text unstyled.

# A list of any one kind of description is welcome too (lists are invariant).
_Handler = TypeVar("_Handler", bound=LogHandler)

@disjoint_base
class Logger:
    """A named logger built once from handler descriptions, one sink each."""

    def __new__(
        cls,
        name: str,
        level: SupportsInt = ...,
        pattern: str = ...,
        handlers: list[_Handler] | None = ...,
        color_scheme: ColorScheme | None = None,
        set_default: bool = False,
        intercept_stdlib_logging: bool = True,
    ) -> Self:
        """name: the logger's name (the pattern's %n).
        level: the lowest level the logger writes at all (TRACE by default).
        pattern: the pattern of the colour console sink that an empty `handlers` gives.
        handlers: the handler descriptions, one sink each; none gives one colour console sink.
        color_scheme: the colours of the level names on colour console sinks.
        set_default: make it the process default logger, which every DefaultLogger writes to.
        intercept_stdlib_logging: with set_default, make a PyLogHandler the only handler of logging's root logger.
        """
    def trace(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at TRACE to this logger's sinks, styled on consoles by fg_color, bg_color, effect."""
    def debug(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at DEBUG to this logger's sinks, styled on consoles by fg_color, bg_color, effect."""
    def info(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at INFO to this logger's sinks, styled on consoles by fg_color, bg_color, effect."""
    def warn(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at WARN to this logger's sinks, styled on consoles by fg_color, bg_color, effect."""
    def error(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at ERROR to this logger's sinks, styled on consoles by fg_color, bg_color, effect."""
    def critical(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at CRITICAL to this logger's sinks, styled on consoles by fg_color, bg_color, effect."""
    def warning(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """The same as warn(), under the standard library's name."""
    def exception(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at ERROR with the traceback of the exception being handled appended, as logging's does."""
    @property
    def name(self) -> str:
        """The logger's name, as given to the constructor."""
    @property
    def level(self) -> Level | int:
        """The logger's own threshold, a Level (a number given beyond TRACE..OFF reads back as the nearer end);
        a bare int only where native code set the spdlog logger's level outside them."""
    def set_flush_policy(self, level: SupportsInt = ..., interval: float = 1.0) -> None:
        """Records at or above level reach the OS before the call returns; the rest wait at most interval seconds."""
    def flush(self) -> None:
        """Hands every record this logger's sinks still hold to the operating system."""

@disjoint_base
class DefaultLogger:
    """Writes each message to the process default logger of that moment."""

    def __new__(cls) -> Self:
        """Takes no arguments; it holds no logger of its own."""
    def trace(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at TRACE to the current default logger, styled on consoles by fg_color, bg_color, effect."""
    def debug(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at DEBUG to the current default logger, styled on consoles by fg_color, bg_color, effect."""
    def info(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at INFO to the current default logger, styled on consoles by fg_color, bg_color, effect."""
    def warn(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at WARN to the current default logger, styled on consoles by fg_color, bg_color, effect."""
    def error(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at ERROR to the current default logger, styled on consoles by fg_color, bg_color, effect."""
    def critical(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None:
        """Writes msg at CRITICAL to the current default logger, styled on consoles by fg_color, bg_color, effect."""

def flush_all() -> None:
    """Hands every record that the sinks of every live logger still hold to the operating system."""

class PyLogHandler(logging.Handler):
    """Routes standard logging records into the sinks of the default logger."""

    _debug: int
    _info: int
    _warn: int
    _error: int
    _critical: int
    def __init__(self, level: int) -> None:
        """level: the lowest standard logging level handled (logging.DEBUG is 10)."""
    def emit(self, record: logging.LogRecord) -> None:
        """Writes the record's text, exception and stack to the default logger, at the matching level."""

class LoggingHandler(logging.Handler):
    """Writes standard logging records into the sinks of a zelto Logger, each with its own logger name, time,
    thread and source location."""

    logger: str | None
    """The name of the Logger written to, looked up per record; None for the process default logger."""
    def __init__(self, logger: str | None = None, level: int | str = 0) -> None:
        """logger: the name of a Logger, or None for the default; level: the lowest level handled."""
    def emit(self, record: logging.LogRecord) -> None:
        """Writes the record (self.format(record) when a Formatter is set) to the Logger; failures go to
        handleError()."""
    def handle(self, record: logging.LogRecord) -> bool:
        """What logging.Handler.handle does: emits the record, holding the handler's lock, if the filters pass it,
        and returns what filter() returned (since 3.12, the record that passed)."""
    def flush(self) -> None:
        """Hands what the Logger's sinks still hold to the operating system."""
    def close(self) -> None:
        """Flushes; the handler still writes the records it is given afterwards."""

def capture_logging(
    logger: str | None = None, *, level: int | str | None = None, replace: bool = False
) -> LoggingHandler:
    """Adds one LoggingHandler for `logger` to the root logger (or returns the one already there), leaving the
    root's other handlers and level alone unless `replace` or `level` say otherwise; a PyLogHandler there is taken
    off, as it would write each record a second time."""

def accelerate_logging(enabled: bool = True) -> None:
    """Makes the standard logging package's calls on every logging.Logger and LoggerAdapter run natively while
    nothing but zelto's LoggingHandler can observe their record, with the standard path's result; every other
    call takes the standard path. accelerate_logging(False) puts logging's own methods back."""
