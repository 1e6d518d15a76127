"""Native loggers on spdlog."""

import enum
import logging
from typing import SupportsInt, TypeVar

from typing_extensions import CapsuleType, Self, disjoint_base

# Native functions for other extension modules (zelto/scribalt.hpp).
__pyx_capi__: dict[str, CapsuleType]

class Level(enum.IntEnum):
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
    def __init__(self, color: bool = True, pattern: str = ..., level: SupportsInt = ...) -> None: ...
    @property
    def color(self) -> bool: ...
    @color.setter
    def color(self, value: object) -> None: ...
    @property
    def pattern(self) -> str | None: ...
    @pattern.setter
    def pattern(self, value: str | None) -> None: ...
    @pattern.deleter
    def pattern(self) -> None: ...
    @property
    def level(self) -> Level: ...
    @level.setter
    def level(self, value: SupportsInt) -> None: ...

@disjoint_base
class StdoutHandler(LogHandler):
    def __init__(
        self,
        color: bool = False,
        pattern: str = ...,
        level: SupportsInt = ...,
        max_level: SupportsInt = ...,
    ) -> None: ...
    @property
    def max_level(self) -> Level: ...
    @max_level.setter
    def max_level(self, value: SupportsInt) -> None: ...

class StderrHandler(LogHandler):
    def __init__(self, color: bool = False, pattern: str = ..., level: SupportsInt = ...) -> None: ...

class BasicConsoleHandler(LogHandler):
    def __init__(self, color: bool = False, pattern: str = ..., level: SupportsInt = ...) -> None: ...

@disjoint_base
class ConsoleHandler(LogHandler):
    def __init__(
        self,
        color: bool = True,
        pattern: str = ...,
        max_stdout_level: SupportsInt = ...,
        min_level: SupportsInt = ...,
    ) -> None: ...
    @property
    def max_stdout_level(self) -> Level: ...
    @max_stdout_level.setter
    def max_stdout_level(self, value: SupportsInt) -> None: ...
    @property
    def min_level(self) -> Level: ...
    @min_level.setter
    def min_level(self, value: SupportsInt) -> None: ...

@disjoint_base
class FileHandler(LogHandler):
    def __init__(
        self,
        filename: str,
        color: bool = False,
        pattern: str = ...,
        level: SupportsInt = ...,
        overwrite: bool = False,
    ) -> None: ...
    @property
    def filename(self) -> str | None: ...
    @filename.setter
    def filename(self, value: str | None) -> None: ...
    @filename.deleter
    def filename(self) -> None: ...
    @property
    def overwrite(self) -> bool: ...
    @overwrite.setter
    def overwrite(self, value: object) -> None: ...

@disjoint_base
class RotatingFileHandler(FileHandler):
    def __init__(
        self,
        filename: str,
        pattern: str = ...,
        level: SupportsInt = ...,
        max_size: int = 1048576,
        max_files: int = 3,
    ) -> None: ...
    @property
    def max_size(self) -> int: ...
    @max_size.setter
    def max_size(self, value: int) -> None: ...
    @property
    def max_files(self) -> int: ...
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
    ) -> None: ...
    @property
    def trace_color(self) -> int: ...
    @trace_color.setter
    def trace_color(self, value: SupportsInt) -> None: ...
    @property
    def debug_color(self) -> int: ...
    @debug_color.setter
    def debug_color(self, value: SupportsInt) -> None: ...
    @property
    def info_color(self) -> int: ...
    @info_color.setter
    def info_color(self, value: SupportsInt) -> None: ...
    @property
    def warn_color(self) -> int: ...
    @warn_color.setter
    def warn_color(self, value: SupportsInt) -> None: ...
    @property
    def error_color(self) -> int: ...
    @error_color.setter
    def error_color(self, value: SupportsInt) -> None: ...
    @property
    def critical_color(self) -> int: ...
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
    def __new__(
        cls,
        name: str,
        level: SupportsInt = ...,
        pattern: str = ...,
        handlers: list[_Handler] | None = ...,
        color_scheme: ColorScheme | None = None,
        set_default: bool = False,
        intercept_stdlib_logging: bool = True,
    ) -> Self: ...
    def trace(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def debug(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def info(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def warn(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def error(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def critical(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    # Records at or above `level` reach the operating system before the call
    # that logs them returns (by default every record); the others may wait in
    # the sinks' buffers for at most about `interval` seconds (0 < interval <=
    # 86400). Level.OFF lets every record wait.
    def set_flush_policy(self, level: SupportsInt = ..., interval: float = 1.0) -> None: ...
    # Hands every record this logger's sinks still hold to the operating system.
    def flush(self) -> None: ...

@disjoint_base
class DefaultLogger:
    """Writes each message to the process default logger of that moment."""

    def __new__(cls) -> Self: ...
    def trace(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def debug(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def info(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def warn(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def error(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def critical(self, msg: str, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...

# Hands every record that the sinks of every live logger still hold to the
# operating system.
def flush_all() -> None: ...

class PyLogHandler(logging.Handler):
    """Routes standard logging records into the sinks of the default logger."""

    _debug: int
    _info: int
    _warn: int
    _error: int
    _critical: int
    def __init__(self, level: int) -> None: ...
    def emit(self, record: logging.LogRecord) -> None: ...
