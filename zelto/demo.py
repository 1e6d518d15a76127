"""A short tour of zelto: ``python -m zelto.demo``.

It shows the two services side by side: native logging (a styled console
sink, a file sink and the standard ``logging`` package routed into both) and
the bridge from native producer threads to Python callbacks.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import tempfile
import sys
import time

from zelto import _testing
from zelto.scribalt.scribalt import ColorScheme, FileHandler, Level, Logger, StdoutHandler
from zelto.utils.ductwell.ductwell import AsyncDispatcher, BatchDispatcher, SyncDispatcher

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


def replace_default_logger() -> None:
    """The back end keeps the process default alive until another replaces it; then the file closes."""
    Logger("console", handlers=[StdoutHandler(color=True)], set_default=True, intercept_stdlib_logging=False)


class Tally:
    """What a callback has received; read by the live count while it grows."""

    def __init__(self) -> None:
        self.messages = 0
        self.bytes = 0

    def add(self, message: bytes) -> None:
        self.messages += 1
        self.bytes += len(message)


def show_count(label: str, tally: Tally, started: float, final: bool = False) -> None:
    if not (final or sys.stdout.isatty()):
        return
    elapsed = time.perf_counter() - started
    rate = tally.messages / elapsed if elapsed else 0.0
    line = f"  {label}: {tally.messages:>10,} messages, {tally.bytes / 1e6:8.1f} MB, {rate / 1e6:5.2f} M messages/s"
    print(f"\r{line}", end="\n" if final else "", flush=True)


def feed(dispatcher, label: str, tally: Tally, seconds: float) -> None:
    """Runs a native producer thread into `dispatcher` for `seconds`, showing the count as it goes.

    The producer (from zelto._testing; examples/producer shows how to write
    one) pushes 16 to 64-byte messages without the GIL, as fast as the
    consumer takes them.
    """
    started = time.perf_counter()
    producer = _testing.start_producer(dispatcher, min_size=16, max_size=64)
    while time.perf_counter() - started < seconds:
        producer.join(0.1)
        show_count(label, tally, started)
    producer.stop()
    show_count(label, tally, started, final=True)


async def async_dispatcher_tour(seconds: float) -> None:
    tally = Tally()

    async def on_message(message: bytes) -> None:  # awaited on this event loop
        tally.add(message)

    dispatcher = AsyncDispatcher(on_message)
    dispatcher.setup()  # binds the wake-up socket and starts the reader task
    # The count runs on a thread so that this loop is free to deliver.
    await asyncio.get_running_loop().run_in_executor(None, feed, dispatcher, "AsyncDispatcher", tally, seconds)
    dispatcher.close()


async def batch_dispatcher_tour(seconds: float) -> None:
    tally = Tally()

    async def on_batch(messages: list[bytes]) -> None:  # every message waiting, awaited once
        for message in messages:
            tally.add(message)

    dispatcher = BatchDispatcher(on_batch)
    dispatcher.setup()  # producers send a wake-up only when this reader is about to wait
    await asyncio.get_running_loop().run_in_executor(None, feed, dispatcher, "BatchDispatcher", tally, seconds)
    dispatcher.close()


def sync_dispatcher_tour(seconds: float) -> None:
    tally = Tally()
    dispatcher = SyncDispatcher(tally.add, detach=False)  # called on a native consumer thread
    dispatcher.setup()
    feed(dispatcher, "SyncDispatcher ", tally, seconds)
    dispatcher.close()


def bridge_tour(seconds: float) -> None:
    heading("Native producer threads to Python callbacks")
    print("A native thread pushes into a lock-free queue without the GIL; a one-byte datagram wakes the")
    print("consumer, which hands each message to a Python callback as bytes.", flush=True)
    logging.getLogger("asyncio").setLevel(logging.INFO)  # not its choice of selector
    asyncio.run(async_dispatcher_tour(seconds))
    print("BatchDispatcher hands the same coroutine a list of every message waiting, and its producers")
    print("send a datagram only when the reader is about to wait.", flush=True)
    asyncio.run(batch_dispatcher_tour(seconds))
    sync_dispatcher_tour(seconds)


def main() -> None:
    parser = argparse.ArgumentParser(prog="python -m zelto.demo", description="A short tour of zelto.")
    parser.add_argument("--seconds", type=float, default=3.0, help="how long each dispatcher runs (default 3)")
    args = parser.parse_args()

    print("zelto: native logging on spdlog, and a lock-free bridge from native threads to Python.")
    log_path = os.path.join(tempfile.mkdtemp(prefix="zelto-demo-"), "demo.log")
    logger = logging_tour(log_path)
    bridge_tour(args.seconds)  # the dispatchers log through the default logger: the one above
    replace_default_logger()
    del logger  # files close when their Logger goes
    heading("The log file")
    with open(log_path, encoding="utf-8") as file:
        print(file.read(), end="")
    print(f"\n(written to {log_path})")


if __name__ == "__main__":
    main()
