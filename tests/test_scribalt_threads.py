"""Logging from several Python threads while the process default logger is being replaced."""

import json

from conftest import run_python


def test_threads_log_while_the_default_is_replaced(tmp_path):
    result = run_python(f"""
        import gc, json, logging, os, threading
        from zelto.scribalt.scribalt import DefaultLogger, FileHandler, Logger

        directory = {str(tmp_path)!r}
        threads, messages, switches = 4, 2000, 150
        shared = Logger("shared", handlers=[FileHandler(os.path.join(directory, "shared.log"), pattern="%v")])
        start = threading.Barrier(threads + 2)

        def default_writer(number):
            default = DefaultLogger()
            start.wait()
            for i in range(messages):
                default.info(f"default {{number}} {{i}}")
                shared.warn(f"shared {{number}} {{i}}", 31)

        def standard_writer():
            start.wait()
            for i in range(messages):
                logging.getLogger("std").info("standard %d", i)

        def replace_defaults():
            start.wait()
            for switch in range(switches):
                path = os.path.join(directory, f"default-{{switch:04}}.log")
                Logger(f"d{{switch}}", handlers=[FileHandler(path, pattern="%v")], set_default=True,
                       intercept_stdlib_logging=switch == 0)

        workers = [threading.Thread(target=default_writer, args=(n,)) for n in range(threads)]
        workers += [threading.Thread(target=standard_writer), threading.Thread(target=replace_defaults)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        Logger("closer", handlers=[], set_default=True, intercept_stdlib_logging=False)
        del shared
        gc.collect()

        defaults = []
        for name in sorted(os.listdir(directory)):
            if name.startswith("default-"):
                with open(os.path.join(directory, name)) as f:
                    defaults += f.read().splitlines()
        with open(os.path.join(directory, "shared.log")) as f:
            shared_lines = f.read().splitlines()
        print(json.dumps([defaults, shared_lines]))
    """, timeout=120)
    *console, last = result.stdout.splitlines()
    defaults, shared = json.loads(last)
    # Before the first replacement, messages went to the initial default on the console.
    early = [line.rsplit("] ", 1)[1] for line in console]
    default_lines = [line for line in early + defaults if line.startswith("default ")]
    assert sorted(default_lines) == sorted(f"default {n} {i}" for n in range(4) for i in range(2000))
    standard = [line for line in defaults if line.startswith("standard ")]
    assert len(standard) == len(set(standard)) and set(standard) <= {f"standard {i}" for i in range(2000)}
    assert sorted(shared) == sorted(f"shared {n} {i}" for n in range(4) for i in range(2000))
