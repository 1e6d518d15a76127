# A user's program for mypy --strict (never run): what the README shows, which
# must type-check, and mistakes that must be reported, each line marked "# error".
# tests/test_stubs.py checks it against the tree, tests/wheel/smoke_wheel.py
# against the installed wheel.
import asyncio
import logging

import zelto
from zelto.scribalt.scribalt import (ConsoleHandler, FileHandler, Level, Logger, StderrHandler, StdoutHandler,
                                     capture_logging, flush_all)
from zelto.utils.ductwell.ductwell import AsyncDispatcher, BatchDispatcher, SyncDispatcher

include: str = zelto.get_include()
flags: list[str] = zelto.get_compile_args()
version: str = zelto.__version__
log = Logger("app", Level.DEBUG, handlers=[ConsoleHandler(), StdoutHandler(max_level=Level.CRITICAL),
                                           StderrHandler(), FileHandler("app.log", level=Level.INFO)])
log.warning("slow disk", fg_color=208)
log.exception("failed")
name: str = log.name
quiet: bool = log.level >= Level.WARN
log.set_flush_policy(Level.WARN, interval=0.5)
flush_all()
logging.getLogger().removeHandler(capture_logging("app", level=logging.INFO))
received: list[bytes] = []
SyncDispatcher(received.append).close()


async def on_message(message: bytes) -> None:
    received.append(message)


async def on_batch(messages: list[bytes]) -> None:
    received.extend(messages)


async def main() -> None:
    AsyncDispatcher(on_message).setup()
    BatchDispatcher(on_batch, max_batch=1024).setup()

asyncio.run(main())
misspelt: str = zelto.__versoin__  # error
log.info("x %s", "y")  # error
log.info("request", extra={"user": "ada"})  # error
log.name = "other"  # error
Logger("app", handlers=[logging.StreamHandler()])  # error
