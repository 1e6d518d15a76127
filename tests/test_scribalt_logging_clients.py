"""zelto's standard logging handlers with the clients a program plugs in:
pytest's caplog and log_cli, dictConfig and fileConfig, records pickled by
SocketHandler, QueueHandler and QueueListener, and uvicorn. Each runs in a
child interpreter (or a child pytest), as it configures logging for the whole
process; the README's recipes under "Standard logging" are run as they
stand."""

import datetime
import json
import re
import textwrap

import pytest

from conftest import TESTS_DIR, run_python
from test_examples import readme_snippets, run_snippet

pytest_plugins = ["pytester"]

RECIPES = readme_snippets("Standard logging")


def recipe(text):
    """The one recipe that contains `text`: found by what it does, not by its
    place, so that a block added to the section leaves the others found."""
    [snippet] = [snippet for snippet in RECIPES if text in snippet]
    return snippet


CAPTURE = recipe('capture_logging("app"')
PYTEST_FIXTURE = recipe("@pytest.fixture")
DICT_CONFIG = recipe("logging.config.dictConfig(")
UVICORN_CONFIG = recipe("LOGGING_CONFIG")
QUEUE_LISTENER = recipe("QueueListener(")


def run_in(directory, code):
    """Runs `code` in a child interpreter whose working directory is `directory`."""
    return run_snippet(textwrap.dedent(code), directory, [TESTS_DIR])


def test_the_capture_recipe_names_each_record_by_its_own_logger_and_line(tmp_path):
    run_in(tmp_path, CAPTURE)
    line = CAPTURE.splitlines().index('logging.getLogger("urllib3.connectionpool").info("connection %d opened", 1)')
    text = (tmp_path / "app.log").read_text()
    assert re.fullmatch(rf"\[\d\d:\d\d:\d\d\.\d{{3}}\] \[urllib3.connectionpool\] \[info\] connection 1 opened "
                        rf"\(<string>:{line + 1}\)\n", text), text


# ---- pytest ---------------------------------------------------------------------------------------

TESTS_USING_CAPLOG = """
import logging

from zelto.scribalt.scribalt import FileHandler, Logger


def test_first(caplog):
    logging.getLogger("lib").info("first")
    assert caplog.messages == ["first"]


def test_a_zelto_logger_made_inside_a_test(caplog):
    made = Logger("inside", handlers=[FileHandler("inside.log")], set_default=True, intercept_stdlib_logging=False)
    logging.getLogger("lib").warning("second")
    assert caplog.messages == ["second"]


def test_after_it(caplog):
    logging.getLogger("lib").info("third")
    assert caplog.messages == ["third"]
"""


def test_caplog_and_log_cli_keep_working_beside_the_pytest_recipe(pytester):
    pytester.makeconftest(PYTEST_FIXTURE)
    pytester.makepyfile(test_app=TESTS_USING_CAPLOG)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-o", "log_cli=true", "--log-cli-level=INFO")
    result.assert_outcomes(passed=3)
    result.stdout.fnmatch_lines(["*INFO*lib*first", "*WARNING*lib*second", "*INFO*lib*third"])
    assert (pytester.path / "tests.log").read_text().splitlines() == [
        "lib info first", "lib warning second", "lib info third"]


def test_a_takeover_made_inside_a_test_is_what_empties_caplog(pytester):
    # The difference the recipe makes: set_default=True's takeover of the
    # root logger, as it always was, leaves caplog without the record.
    pytester.makepyfile(test_takeover="""
        import logging
        from zelto.scribalt.scribalt import Logger

        def test_takeover(caplog):
            Logger("inside", handlers=[], set_default=True)
            logging.getLogger("lib").warning("lost to caplog")
            assert caplog.messages == []
    """)
    pytester.runpytest_subprocess("-p", "no:cacheprovider").assert_outcomes(passed=1)


# ---- dictConfig and fileConfig ------------------------------------------------------------------


def test_the_dict_config_recipe(tmp_path):
    run_in(tmp_path, DICT_CONFIG)
    assert (tmp_path / "web.log").read_text().splitlines() == ["shop info order 7 shipped",
                                                               "audit warning refund by ada"]


def test_dict_config_takes_level_formatter_filters_and_logger_and_a_closed_handler_keeps_writing(tmp_path):
    run_python(f"""
        import logging, logging.config
        from zelto.scribalt.scribalt import FileHandler, Logger, LoggingHandler

        web = Logger("web", handlers=[FileHandler({str(tmp_path / "web.log")!r}, pattern="%n %l %v")])

        class NoHealthChecks(logging.Filter):
            def filter(self, record):
                return "/health" not in record.getMessage()

        def configure(prefix):
            logging.config.dictConfig({{
                "version": 1,
                "disable_existing_loggers": False,
                "formatters": {{"brief": {{"format": prefix + " %(levelname)s %(message)s"}}}},
                "filters": {{"no_health": {{"()": NoHealthChecks}}}},
                "handlers": {{"zelto": {{"class": "zelto.scribalt.scribalt.LoggingHandler", "level": "INFO",
                                        "formatter": "brief", "filters": ["no_health"], "logger": "web"}}}},
                "root": {{"handlers": ["zelto"], "level": "DEBUG"}},
            }})

        class Kept(LoggingHandler):
            closed = False

            def close(self):
                self.closed = True
                super().close()

        configure("first")
        kept = Kept("web")  # in no configuration: the next one closes it, and it stays attached
        logging.getLogger("worker").addHandler(kept)
        logging.getLogger("worker").propagate = False
        logging.getLogger("http").debug("below the handler's level")
        logging.getLogger("http").info("GET /health")
        logging.getLogger("http").info("GET /orders")
        configure("second")
        logging.getLogger("http").info("GET /cart")
        logging.getLogger("worker").info("still written")
        assert kept.closed
    """)
    assert (tmp_path / "web.log").read_text().splitlines() == [
        "http info first INFO GET /orders", "http info second INFO GET /cart", "worker info still written"]


def test_file_config_declares_a_logging_handler(tmp_path):
    (tmp_path / "logging.ini").write_text(textwrap.dedent("""
        [loggers]
        keys=root

        [handlers]
        keys=zelto

        [formatters]
        keys=brief

        [logger_root]
        level=INFO
        handlers=zelto

        [handler_zelto]
        class=zelto.scribalt.scribalt.LoggingHandler
        level=WARNING
        formatter=brief
        args=("web",)

        [formatter_brief]
        format=%(levelname)s: %(message)s
    """))
    run_in(tmp_path, """
        import logging, logging.config
        from zelto.scribalt.scribalt import FileHandler, Logger

        web = Logger("web", handlers=[FileHandler("web.log", pattern="%n %v")])
        logging.config.fileConfig("logging.ini")
        logging.getLogger("app").info("below the handler's level")
        logging.getLogger("app").warning("declared in a file")
    """)
    assert (tmp_path / "web.log").read_text() == "app WARNING: declared in a file\n"


# ---- records that come from elsewhere ---------------------------------------------------------------

SOCKET_RECORDS = """
import logging, logging.handlers, pickle, sys
from zelto.scribalt.scribalt import FileHandler, Logger, LoggingHandler, PyLogHandler

Logger("received", handlers=[FileHandler(sys.argv[1], pattern="%n|%l|%v")], set_default=True,
       intercept_stdlib_logging=False)
sender = logging.handlers.SocketHandler("localhost", None)  # only its makePickle is used
try:
    {}["missing"]
except KeyError:
    sent = logging.getLogger("remote.worker").makeRecord("remote.worker", logging.ERROR, "w.py", 3,
                                                          "lookup of %s failed", ("missing",), sys.exc_info())
data = sender.makePickle(sent)
for handler in (PyLogHandler(0), LoggingHandler()):
    received = logging.makeLogRecord(pickle.loads(data[4:]))  # what a receiving server rebuilds
    assert received.exc_info is None and received.exc_text
    handler.handle(received)
"""


def test_a_record_rebuilt_from_a_socket_handlers_pickle_keeps_its_traceback(tmp_path):
    path = tmp_path / "received.log"
    run_python(f"import sys; sys.argv = ['', {str(path)!r}]\n" + SOCKET_RECORDS)
    text = path.read_text()
    pylog, logging_handler = re.split(r"(?m)^(?=[\w.]+\|error\|)", text)[1:]
    for written, name in ((pylog, "received"), (logging_handler, "remote.worker")):
        assert written.startswith(f"{name}|error|lookup of missing failed\nTraceback (most recent call last):\n")
        assert written.endswith("KeyError: 'missing'\n") and written.count("Traceback") == 1


def test_the_queue_listener_recipe_keeps_each_records_time_thread_and_line(tmp_path):
    result = run_in(tmp_path, QUEUE_LISTENER + textwrap.dedent("""
        import json, threading, time
        print(json.dumps([threading.get_ident(), time.time()]))
    """))
    caller_thread, after = json.loads(result.stdout)
    line = QUEUE_LISTENER.splitlines().index(
        'logging.getLogger("worker").warning("written by the listener, stamped by its caller")') + 1
    stamp, thread, rest = re.fullmatch(r"(\S+ \S+) \[(\d+)\] (.*)\n", (tmp_path / "queued.log").read_text()).groups()
    assert int(thread) == caller_thread
    assert rest == f"worker written by the listener, stamped by its caller (<string>:{line})"
    written = datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").timestamp()
    assert after - 5 < written <= after


def test_records_through_a_queue_listener_keep_the_time_they_were_logged(tmp_path):
    run_python(f"""
        import logging, logging.handlers, queue, threading, time
        from zelto.scribalt.scribalt import FileHandler, Logger, LoggingHandler

        app = Logger("app", handlers=[FileHandler({str(tmp_path / "q.log")!r}, pattern="%t %E.%F %v")])
        records = queue.SimpleQueue()
        logger = logging.getLogger("worker")
        logger.addHandler(logging.handlers.QueueHandler(records))
        logger.setLevel(logging.INFO)

        def work():
            for i in range(100):
                logger.info("%d %.9f", threading.get_ident(), time.time())

        workers = [threading.Thread(target=work) for _ in range(3)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        time.sleep(0.2)  # the listener writes well after the records were made
        listener = logging.handlers.QueueListener(records, LoggingHandler("app"))
        listener.start()
        listener.stop()
    """)
    lines = (tmp_path / "q.log").read_text().splitlines()
    assert len(lines) == 300
    for line in lines:
        thread, stamp, caller_thread, logged_at = line.split()
        assert thread == caller_thread
        assert 0 <= float(stamp) - float(logged_at) < 0.1  # the listener wrote 0.2 s later


# ---- uvicorn ------------------------------------------------------------------------------------

UVICORN_SERVER = """
import http.client, logging, socket, sys, threading, time
import uvicorn
from zelto.scribalt.scribalt import FileHandler, Logger, capture_logging

web = Logger("web", handlers=[FileHandler("web.log", pattern="%n|%l|%v")])
if sys.argv[1] == "no log_config":
    capture_logging("web", level=logging.INFO)
    log_config = None


async def app(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"2")]})
    await send({"type": "http.response.body", "body": b"ok"})


listening = socket.socket()
listening.bind(("127.0.0.1", 0))
port = listening.getsockname()[1]
server = uvicorn.Server(uvicorn.Config(app, log_config=log_config, lifespan="off"))
thread = threading.Thread(target=server.run, kwargs={"sockets": [listening]})
thread.start()
deadline = time.monotonic() + 60
while not server.started:
    assert time.monotonic() < deadline and thread.is_alive(), "the server did not start"
    time.sleep(0.01)
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
for i in range(200):
    connection.request("GET", f"/item/{i}")
    assert connection.getresponse().read() == b"ok"
connection.close()
server.should_exit = True
thread.join(60)
assert not thread.is_alive()
"""


@pytest.mark.parametrize("recipe", ["log_config", "no log_config"])
def test_uvicorns_records_reach_zelto_with_either_recipe(tmp_path, recipe):
    pytest.importorskip("uvicorn")
    setup = UVICORN_CONFIG if recipe == "log_config" else ""
    result = run_in(tmp_path, f"import sys; sys.argv = ['', {recipe!r}]\n{setup}\n{UVICORN_SERVER}")
    lines = (tmp_path / "web.log").read_text().splitlines()
    access = [line for line in lines if line.startswith("uvicorn.access|info|")]
    assert len(access) == 200 and all(re.search(r'"GET /item/\d+ HTTP/1.1" 200', line) for line in access)
    assert any(line.startswith("uvicorn.error|info|Started server process") for line in lines)
    if recipe == "log_config":  # uvicorn's own console handlers stay
        assert "GET /item/199 HTTP/1.1" in result.stdout and "Started server process" in result.stderr
