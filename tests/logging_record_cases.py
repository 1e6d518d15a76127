"""Records of the standard logging package and the text a zelto handler
without a Formatter writes for each: the message, the traceback and the
stack as logging.Formatter joins them, without a blank line after a section
that ends in a newline. Shared by the tests of PyLogHandler (in a child
interpreter) and of LoggingHandler."""

import logging
import sys


def _record(msg="message", args=(), **attributes):
    record = logging.LogRecord("cases", logging.ERROR, __file__, 1, msg, args, None, "case")
    record.__dict__.update(attributes)
    return record


def _exc_info():
    try:
        {}["missing"]
    except KeyError:
        return sys.exc_info()


def _traceback_text(exc_info):
    return logging.Formatter().formatException(exc_info)  # ends without a newline


STACK = "Stack (most recent call last):\n  File \"x.py\", line 1, in <module>"


def cases():
    """[(id, record, the text written)]."""
    exc_info = _exc_info()
    traceback = _traceback_text(exc_info)
    assert traceback.startswith("Traceback") and traceback.endswith("KeyError: 'missing'")
    return [
        ("message only", _record("order %d shipped", (7,)), "order 7 shipped"),
        ("exc_info rendered", _record(exc_info=exc_info), f"message\n{traceback}"),
        # What SocketHandler and QueueHandler send, and other processes forward.
        ("exc_text alone", _record(exc_text="Traceback: sent along"), "message\nTraceback: sent along"),
        # Rendered once: set, exc_text is the traceback.
        ("exc_text beside exc_info", _record(exc_info=exc_info, exc_text="rendered before"),
         "message\nrendered before"),
        ("exc_text with its own newline", _record(exc_text="rendered before\n"), "message\nrendered before"),
        ("exc_info false", _record(exc_info=False), "message"),
        ("empty exc_info", _record(exc_info=(None, None, None)), "message\nNoneType: None"),
        ("stack", _record(stack_info=STACK), f"message\n{STACK}"),
        ("traceback, then stack", _record(exc_info=exc_info, stack_info=STACK), f"message\n{traceback}\n{STACK}"),
        ("message ending in a newline", _record("message\n", exc_text="tb"), "message\ntb"),
        ("cut at a NUL", _record("cut\0here", exc_text="lost"), "cut"),
    ]


# ---- %-formatting of a message's arguments ----------------------------------------------------------
# What a message's `msg % args` is made of: the conversions that are made natively (%s, %d, %i, %%),
# the ones that are left to str.__mod__, text that has no UTF-8 form, and arguments of each kind.


class Renamed(str):
    """A str whose str() is another text."""

    def __str__(self):
        return "renamed"


class Count(int):
    """An int whose str() is another text."""

    def __str__(self):
        return "a count"


FORMAT_PIECES = ["%s", "%d", "%i", "%%", "%r", "%5d", "%-s", "%(key)s", "%.1f", "%", "%l", "%é",
                 "done in ", "é", "\U0001f600", "\udcff", "\0", "\n"]

ARGUMENTS = [
    "text", "", "é", "\U0001f600", "\udcff", "%s", 0, -7, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 10**30,
    True, False, 1.5, None, Renamed("shown"), Count(3), b"bytes", ("a", 1),
]


def formatted_text(msg, args):
    """The UTF-8 that a zelto handler without a Formatter writes for `msg % args` (with the record's
    own rule: no formatting without arguments), or None when the standard path fails and reports."""
    record = logging.LogRecord("cases", logging.INFO, __file__, 1, msg, args, None)
    try:
        return record.getMessage().encode().split(b"\0")[0]
    except (TypeError, ValueError):  # bad arguments or format; UnicodeEncodeError: a lone surrogate
        return None
