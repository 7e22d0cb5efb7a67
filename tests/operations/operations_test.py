"""sentrel as operators run it: the command line, the log on standard error, the metrics listener.
Every sentrel here listens on ports that the system chooses and is ended by the test.

Usage: operations_test.py SENTREL_BINARY [unittest arguments, e.g. a TestCase name]"""

import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from datetime import datetime, timedelta, timezone

import operated
from operated import Sentrel, encode_request, decode_response, post_check

SENTREL = None  # set from the command line
LOG_LINE = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (ERROR|WARN|INFO|DEBUG) (\S+) (.*)")


def run(*arguments):
    return subprocess.run([SENTREL, *arguments], capture_output=True, timeout=30)


def project_version():
    with open(os.path.join(operated.REPO, "CMakeLists.txt")) as cmake:
        return re.search(r"project\(\S+ VERSION (\S+)", cmake.read()).group(1)


def listening_socket():
    """A socket that holds a loopback port, as another program would."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    return holder


class CommandLine(unittest.TestCase):
    def test_help_and_version(self):
        help_run = run("--help")
        self.assertEqual((help_run.returncode, help_run.stderr), (0, b""))
        usage = help_run.stdout.decode()
        self.assertTrue(usage.startswith("Usage: sentrel [--listen ADDR:PORT]"))
        for option in ("--listen", "--log-level", "--metrics-listen", "--workers", "--help", "--version"):
            self.assertIn(f"\n  {option} ", usage)
        version_run = run("--version")
        self.assertEqual((version_run.returncode, version_run.stdout, version_run.stderr),
                         (0, f"sentrel {project_version()}\n".encode(), b""))

    def test_readme_and_manual_page_describe_every_option(self):
        options = re.findall(r"^  (--[a-z-]+)", run("--help").stdout.decode(), re.M)
        self.assertEqual(len(options), 6)
        for document in ("README.md", "packaging/man/sentrel.8.scd"):
            with open(os.path.join(operated.REPO, document)) as file:
                text = file.read()
            for option in options:
                self.assertIn(option, text, document)

    def test_bad_input_names_the_problem_then_the_usage_and_binds_nothing(self):
        usage = run("--help").stdout.decode()
        with listening_socket() as holder:
            free = holder.getsockname()[1]
        cases = [
            (["--port", "9091"], "unknown option '--port'"),
            (["serve"], "unexpected argument 'serve'"),
            ([f"--listen=127.0.0.1:{free}", "--metrics-listen"], "option '--metrics-listen' needs a value"),
            (["--listen", "localhost:9091"], "invalid address for --listen: 'localhost:9091'"),
            (["--listen", "::1:9091"], "invalid address for --listen: '::1:9091'"),
            (["--listen", "127.0.0.1:65536"], "invalid address for --listen: '127.0.0.1:65536'"),
            (["--metrics-listen", "[::1]"], "invalid address for --metrics-listen: '[::1]'"),
            (["--log-level", "trace"], "invalid log level: 'trace'"),
            ([f"--listen=127.0.0.1:{free}", "--workers", "0"], "invalid worker count: '0'"),
        ]
        for arguments, problem in cases:
            with self.subTest(arguments=arguments):
                result = run(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")  # not even the start-up lines: nothing was bound
                first, _, rest = result.stderr.decode().partition("\n")
                self.assertTrue(first.startswith("sentrel: " + problem), first)
                self.assertEqual(rest, usage)

    def test_port_zero_is_named_on_standard_output(self):
        for listen, host in (("127.0.0.1:0", "127.0.0.1"), ("[::1]:0", "::1")):
            with self.subTest(listen=listen):
                service = Sentrel(SENTREL, listen=listen).start()
                try:
                    self.assertEqual(service.stdout_lines[0], "HTTP Client:")
                    self.assertTrue(service.stdout_lines[-2].startswith("curl version is "))
                    self.assertEqual(service.stdout_lines[-1], f"Listening on {listen[:-1]}{service.port}")
                    self.assertEqual(operated.get(service.port, "/", host)[:2], (200, b"Orvalyn Location Server"))
                finally:
                    self.assertEqual(service.stop(), 0)

    def test_address_in_use_for_either_listener(self):
        for option in ("--listen", "--metrics-listen"):
            with self.subTest(option=option), listening_socket() as holder:
                taken = f"127.0.0.1:{holder.getsockname()[1]}"
                arguments = [option, taken] if option == "--listen" else ["--listen", "127.0.0.1:0", option, taken]
                result = run(*arguments)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stdout.startswith(b"HTTP Client:\n"))
                self.assertNotIn(b"Listening on", result.stdout)  # said only once both are bound
                self.assertEqual(result.stderr,
                                 b'Error: {kind: AddressInUse, code: 98, message: "Address already in use"}\n')

    def test_workers_are_the_threads_asked_for(self):
        # Counted by name: the other threads (main, acceptor, the client's resolver, a
        # sanitizer's own) come and go on their own.
        for workers in (1, 3):
            service = Sentrel(SENTREL, "--workers", str(workers)).start()
            try:
                self.assertEqual(operated.get(service.port, "/")[0], 200)
                task_dir = f"/proc/{service.process.pid}/task"
                names = []
                for task in os.listdir(task_dir):
                    try:
                        with open(f"{task_dir}/{task}/comm") as comm:
                            names.append(comm.read().strip())
                    except FileNotFoundError:
                        pass  # a thread that ended while the list was read
                self.assertEqual(names.count("sentrel-worker"), workers)
            finally:
                self.assertEqual(service.stop(), 0)


class Log(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target, cls.target_url = operated.target_server()

    @classmethod
    def tearDownClass(cls):
        operated.stop_target(cls.target)

    def run_service(self, *options, exercise):
        """Runs sentrel with `options`, calls `exercise(service)`, stops it with SIGTERM and
        returns the lines of its standard error."""
        with tempfile.NamedTemporaryFile("w+b") as stderr:
            service = Sentrel(SENTREL, *options, stderr=stderr).start()
            try:
                exercise(service)
            finally:
                self.assertEqual(service.stop(signal.SIGTERM), 0)
            return service.log()

    def exercise(self, service):
        logged = encode_request(f'url: "{self.target_url}/status/200" monitor_id: 7 enable_logs: true')
        silent = encode_request(f'url: "{self.target_url}/status/200" monitor_id: 8')
        for body in (logged, silent):
            status, answer = post_check(service.port, body)
            self.assertEqual(status, 200)
            decode_response(answer)
        connection = socket.create_connection(("127.0.0.1", service.port))
        connection.sendall(b"POST /monitor/website HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                           b"Content-Length: 0\r\n\r\nGET / HTTP/1.1\r\nBad Header\r\n\r\n")
        while connection.recv(65536):
            pass
        connection.close()

    def test_records_are_lines_with_time_level_target_and_message(self):
        started = datetime.now(timezone.utc) - timedelta(seconds=1)
        lines = self.run_service("--log-level", "info", exercise=self.exercise)
        records = [LOG_LINE.fullmatch(line) for line in lines]
        self.assertTrue(all(records), lines)
        for record in records:
            time_of = datetime.strptime(record.group(1), "%Y-%m-%dT%H:%M:%S.%f%z")
            self.assertTrue(started <= time_of <= datetime.now(timezone.utc), record.group(0))
        events = [(r.group(2), r.group(3), r.group(4)) for r in records]
        self.assertRegex(events[0][2], r"^listening on 127\.0\.0\.1:\d+ with \d+ workers$")
        self.assertEqual(events[0][:2], ("INFO", "sentrel::server"))
        self.assertIn(("WARN", "sentrel::server", "refused POST /monitor/website: 400 Content type error"), events)
        self.assertTrue(any(level == "WARN" and message.startswith("refused the connection from 127.0.0.1:")
                            and message.endswith(": 400 a malformed request head") for level, _, message in events),
                        events)
        self.assertEqual(events[-2][2], "shutdown started by SIGTERM: no new connections; requests in progress "
                                        "may finish for up to 30 s")
        self.assertEqual(events[-1][2], "shutdown finished")
        # The check records of the request that asked for them, and of no other.
        check_records = [message for _, target, message in events if target == "sentrel::monitors::website"]
        self.assertTrue(check_records)
        self.assertTrue(all(message.startswith("UPTIME:: 7_0 ") or message.startswith("UPTIME::: ")
                            for message in check_records), check_records)

    def test_levels_choose_the_records(self):
        warn_lines = self.run_service("--log-level", "warn", exercise=self.exercise)
        self.assertTrue(warn_lines)
        self.assertTrue(all(LOG_LINE.fullmatch(line).group(2) == "WARN" for line in warn_lines), warn_lines)
        self.assertEqual(self.run_service("--log-level", "off", exercise=self.exercise), [])
        self.assertEqual(self.run_service(exercise=self.exercise), [])

    def test_an_unread_standard_error_drops_records_and_blocks_nothing(self):
        # Each refused request of a long target makes a record of about 8 KiB: a few hundred
        # fill the pipe and the sink's queue, which nobody reads.
        service = Sentrel(SENTREL, "--log-level", "info", metrics=True, stderr=subprocess.PIPE).start()
        try:
            target = "/" + "x" * 8000
            with socket.create_connection(("127.0.0.1", service.port), timeout=10) as connection:
                for _ in range(400):
                    connection.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                    head = b""
                    while not head.endswith(b"\r\n\r\n"):
                        head += connection.recv(1)
                    self.assertTrue(head.startswith(b"HTTP/1.1 404 "))
            self.assertGreater(service.scrape()["sentrel_log_records_dropped_total"], 0)
            self.assertEqual(operated.get(service.port, "/")[0], 200)
        finally:
            self.assertEqual(service.stop(signal.SIGTERM), 0)  # exits though its last records cannot be written
            service.process.stderr.close()

    def test_running_out_of_descriptors_is_an_error_record(self):
        limit = 32
        with tempfile.NamedTemporaryFile("w+b") as stderr:
            service = Sentrel(SENTREL, "--log-level", "info", stderr=stderr)
            service.command = ["prlimit", f"--nofile={limit}", "--"] + service.command
            service.start()
            try:
                clients = [socket.create_connection(("127.0.0.1", service.port)) for _ in range(limit)]
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and not any(" ERROR " in line for line in service.log()):
                    time.sleep(0.05)
                for client in clients:
                    client.close()
                # Serving again once descriptors are free.
                self.assertEqual(operated.get(service.port, "/")[0], 200)
            finally:
                self.assertEqual(service.stop(), 0)
            # One record for a run of failures, not one for every retry.
            errors = [line for line in service.log() if " ERROR " in line]
            self.assertTrue(1 <= len(errors) < 5, errors)
            for error in errors:
                self.assertRegex(error, r" ERROR sentrel::server accepting connections failed, retrying every "
                                        r"10 ms: \{kind: OutOfResources, code: 24, message: \"Too many open files\"\}$")


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target, cls.target_url = operated.target_server()
        cls.started = time.time()
        cls.service = Sentrel(SENTREL, metrics=True).start()

    @classmethod
    def tearDownClass(cls):
        status = cls.service.stop()
        operated.stop_target(cls.target)
        if status != 0:
            raise AssertionError(f"sentrel exited with {status}")

    def delta(self, before, after, name):
        return after.get(name, 0) - before.get(name, 0)

    def test_a_known_set_of_checks_and_refusals_is_counted(self):
        before = self.service.scrape()
        checks = [("HTTP/1.1", "/status/200"), ("h2c", "/status/200"), ("HTTP/1.1", "/status/204"),
                  ("h2c", "/status/500"), ("HTTP/1.1", None)]
        for protocol, path in checks:
            url = self.target_url + path if path else "http://127.0.0.1:1/"
            status, answer = post_check(self.service.port, encode_request(f'url: "{url}"'), protocol)
            self.assertEqual(status, 200)
        refused = [(b"text/plain", b""), (b"application/protobuf", b"\x1b")]
        for content_type, body in refused:
            connection = socket.create_connection(("127.0.0.1", self.service.port))
            connection.sendall(b"POST /monitor/website HTTP/1.1\r\nHost: x\r\nContent-Type: " + content_type +
                               b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            self.assertIn(b" 400 ", connection.recv(65536))
            connection.close()
        self.assertEqual(operated.get(self.service.port, "/metrics")[0], 404)  # the check port's routes stay
        after = self.service.scrape()
        expected = {
            'sentrel_checks_total{outcome="success"}': 3,
            'sentrel_checks_total{outcome="StatusNotAccepted"}': 1,
            'sentrel_checks_total{outcome="ConnectFailed"}': 1,
            'sentrel_requests_refused_total{status="400"}': 2,
            'sentrel_requests_refused_total{status="404"}': 1,
            'sentrel_check_head_seconds_count': 4,
            'sentrel_check_duration_seconds_count': 5,
            'sentrel_checks_in_flight': 0,
        }
        self.assertEqual({name: self.delta(before, after, name) for name in expected}, expected)
        self.assertGreater(self.delta(before, after, "sentrel_http_client_wakeups_total"), 0)
        self.assertEqual(after['sentrel_check_duration_seconds_bucket{le="+Inf"}'],
                         after["sentrel_check_duration_seconds_count"])

    def test_checks_and_connections_in_flight(self):
        hold = encode_request(f'url: "{self.target_url}/hold/2000"')
        answers = []
        holders = [threading.Thread(target=lambda p=p: answers.append(post_check(self.service.port, hold, p)))
                   for p in ("HTTP/1.1", "h2c")]
        for holder in holders:
            holder.start()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.service.scrape()["sentrel_checks_in_flight"] < 2:
            time.sleep(0.05)
        during = self.service.scrape()
        for holder in holders:
            holder.join()
        # The client's close reaches the service a moment after its answer: wait for it, bounded.
        deadline = time.monotonic() + 5
        after = self.service.scrape()
        while time.monotonic() < deadline and after['sentrel_client_connections{protocol="http2"}'] != 0:
            time.sleep(0.05)
            after = self.service.scrape()
        self.assertEqual(during["sentrel_checks_in_flight"], 2)
        self.assertEqual(during["sentrel_http_client_transfers"], 2)
        self.assertEqual(during['sentrel_client_connections{protocol="http1"}'], 1)
        self.assertEqual(during['sentrel_client_connections{protocol="http2"}'], 1)
        self.assertEqual([status for status, _ in answers], [200, 200])
        self.assertEqual(after["sentrel_checks_in_flight"], 0)
        self.assertEqual(after['sentrel_client_connections{protocol="http2"}'], 0)

    def test_process_figures_and_build_info(self):
        scrape = self.service.scrape()
        self.assertEqual(scrape[f'sentrel_build_info{{version="{project_version()}"}}'], 1)
        self.assertTrue(self.started - 1 <= scrape["process_start_time_seconds"] <= time.time())
        self.assertEqual(scrape["process_max_fds"],
                         resource.prlimit(self.service.process.pid, resource.RLIMIT_NOFILE)[0])
        self.assertGreater(scrape["process_open_fds"], 3)
        self.assertGreater(scrape["process_resident_memory_bytes"], 1 << 20)
        self.assertGreaterEqual(scrape["process_cpu_seconds_total"], 0)

    def test_the_page_passes_promtool(self):
        status, page, headers = operated.get(self.service.metrics_port, "/metrics")
        self.assertEqual((status, headers["Content-Type"]), (200, "text/plain; version=0.0.4; charset=utf-8"))
        result = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, b""))

    def test_manual_page_names_every_family(self):
        page = operated.get(self.service.metrics_port, "/metrics")[1].decode()
        with open(os.path.join(operated.REPO, "packaging", "man", "sentrel.8.scd")) as manual:
            text = manual.read()
        for family in re.findall(r"^# TYPE (\S+) ", page, re.M):
            self.assertIn(f"*{family}*", text)

    def test_other_paths_and_methods(self):
        self.assertEqual(operated.get(self.service.metrics_port, "/")[0], 404)
        self.assertEqual(operated.get(self.service.metrics_port, "/metrics?x=1")[0], 200)
        with socket.create_connection(("127.0.0.1", self.service.metrics_port)) as connection:
            connection.sendall(b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
            self.assertTrue(connection.recv(65536).startswith(b"HTTP/1.1 405 "))


if __name__ == "__main__":
    SENTREL = sys.argv.pop(1)
    operated.require("curl", "protoc", "prlimit", *(["promtool"] if "Metrics" in sys.argv else []))
    unittest.main()
