"""A short tour of zelto: ``python -m zelto.demo``.

It shows the two services side by side: native logging (a styled console
sink, a file sink and the standard ``logging`` package routed into both) and
the bridge from native producer threads to Python callbacks.
"""

from __future__ import annotations

import logging
import os
import tempfile

from zelto.scribalt.scribalt import ColorScheme, FileHandler, Level, Logger, StdoutHandler

BOLD, UNDERLINE = 1, 4
RED, GREEN, YELLOW, CYAN = 31, 32, 33, 36


def heading(text: str) -> None:
    print(f"\n\033[1m== {text} ==\033[0m", flush=True)


def logging_tour(log_path: str) -> Logger:
    heading("Logging through the native engine")
    print("One Logger, two sinks: a colour console (this terminal) and a file.", flush=True)
    logger = Logger(
        "demo",
        Level.TRACE,
        handlers=[
            StdoutHandler(color=True, pattern="[%H:%M:%S.%e] [%n] [%^%l%$] %v (%s:%#)", max_level=Level.CRITICAL),
            FileHandler(log_path, pattern="[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v (%s:%#)", overwrite=True),
        ],
        color_scheme=ColorScheme(info_color=CYAN),
        set_default=True,  # also the process default, and the standard logging root goes here
    )
    logger.debug("plain text, level colours from the sink")
    logger.info("each message may carry its own style:", fg_color=GREEN, effect=BOLD)
    logger.warn("  a 256-colour foreground", fg_color=208)
    logger.error("  a background and an underline", fg_color=RED, bg_color=47, effect=UNDERLINE)
    logger.info("console sinks get the escape sequences; the file gets the bare text")

    logging.getLogger("stdlib").warning("a record of the standard logging package, in the same sinks")
    try:
        {}["missing"]
    except KeyError:
        logging.getLogger("stdlib").exception("with its traceback")
    return logger


def close_log_file(logger: Logger) -> None:
    """Files close when their Logger goes; the process default is kept by the back end until replaced."""
    Logger("console", handlers=[StdoutHandler(color=True)], set_default=True, intercept_stdlib_logging=False)
    del logger


def main() -> None:
    print("zelto: native logging on spdlog, and a lock-free bridge from native threads to Python.")
    log_path = os.path.join(tempfile.mkdtemp(prefix="zelto-demo-"), "demo.log")
    close_log_file(logging_tour(log_path))
    heading("The log file")
    with open(log_path, encoding="utf-8") as file:
        print(file.read(), end="")
    print(f"\n(written to {log_path})")


if __name__ == "__main__":
    main()
