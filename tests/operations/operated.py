"""sentrel as operators run it, for the tests beside this file: started with options on ports
that the system chooses, checks posted over HTTP/1.1 and h2c, answers decoded with protoc, and
scrapes of the metrics listener read into samples."""

import http.client
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROTO_DIR = os.path.join(REPO, "service", "messages")
SUPPORT = os.path.join(REPO, "tests", "support")
SKIP = 77  # CTest's skip return code for these tests


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def require(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/install-deps.sh installs it)")


class Sentrel:
    """One sentrel process. `start()` returns once standard output has named the listeners;
    `port` and `metrics_port` are then the ports bound. Standard error goes to `stderr`: a file
    object (read back with `log()`), or subprocess.PIPE to leave it unread."""

    def __init__(self, binary, *options, listen="127.0.0.1:0", metrics=False, stderr=None):
        self.command = [binary, "--listen", listen] + list(options)
        if metrics:
            self.command += ["--metrics-listen", "127.0.0.1:0"]
        self.metrics = metrics
        self.stderr = stderr
        self.process = None
        self.port = self.metrics_port = None
        self.stdout_lines = []

    def start(self, timeout=10):
        self.process = subprocess.Popen(self.command, stdout=subprocess.PIPE,
                                        stderr=self.stderr if self.stderr is not None else subprocess.DEVNULL)
        wanted = 2 if self.metrics else 1
        found = {}
        deadline = time.monotonic() + timeout
        while len(found) < wanted:
            line = self._stdout_line(deadline)
            if line is None:
                raise RuntimeError(f"sentrel did not name its listeners: {self.stdout_lines}")
            match = re.fullmatch(r"(Listening|Metrics) on .*:(\d+)", line)
            if match:
                found[match.group(1)] = int(match.group(2))
        self.port, self.metrics_port = found["Listening"], found.get("Metrics")
        return self

    def _stdout_line(self, deadline):
        line = b""
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stdout], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                return None
            byte = os.read(self.process.stdout.fileno(), 1)
            if not byte:
                return None
            line += byte
        self.stdout_lines.append(line.decode().rstrip("\n"))
        return self.stdout_lines[-1]

    def stop(self, signal_number=signal.SIGINT, timeout=40):
        """Sends the signal and returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
        status = self.process.wait(timeout=timeout)
        self.process.stdout.close()
        return status

    def log(self):
        """The lines written to standard error so far (when it is a file)."""
        self.stderr.flush()
        with open(self.stderr.name, encoding="utf-8", errors="replace") as log:
            return log.read().splitlines()

    def scrape(self):
        return samples(get(self.metrics_port, "/metrics")[1].decode())


def get(port, path, host="127.0.0.1"):
    connection = http.client.HTTPConnection(host, port, timeout=10)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read(), dict(response.getheaders())
    finally:
        connection.close()


def post_check(port, body, protocol="HTTP/1.1", host="127.0.0.1", timeout=30):
    """Posts an encoded WebsiteRequest; (status, body)."""
    if protocol == "h2c":
        result = subprocess.run(["curl", "-s", "--http2-prior-knowledge", "--max-time", str(timeout),
                                 "-H", "Content-Type: application/protobuf", "--data-binary", "@-",
                                 "-o", "-", "-w", "\n%{http_code}", f"http://{host}:{port}/monitor/website"],
                                input=body, capture_output=True, timeout=timeout + 5)
        payload, _, status = result.stdout.rpartition(b"\n")
        return int(status or 0), payload
    connection = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        connection.request("POST", "/monitor/website", body, {"Content-Type": "application/protobuf"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def _protoc(mode, message, data):
    result = subprocess.run(["protoc", f"--{mode}=sentrel.monitor.{message}", "-I", PROTO_DIR,
                             os.path.join(PROTO_DIR, "website.proto")], input=data, capture_output=True)
    if result.returncode != 0:
        raise ValueError(f"protoc --{mode} failed: {result.stderr.decode()}")
    return result.stdout


def encode_request(text):
    """A WebsiteRequest from its text form, e.g. 'url: "http://..." monitor_id: 7'."""
    return _protoc("encode", "WebsiteRequest", text.encode())


def decode_response(data):
    """The text form of an encoded WebsiteResponse; ValueError when it does not decode."""
    return _protoc("decode", "WebsiteResponse", data).decode()


def samples(page):
    """{'name{label="value"}': value} of a text exposition page."""
    result = {}
    for line in page.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            result[name] = float(value)
    return result


def target_server():
    """tests/support/target_server.py: (process, base URL of its HTTP listener)."""
    process = subprocess.Popen([sys.executable, os.path.join(SUPPORT, "target_server.py")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ports = dict(item.split("=") for item in process.stdout.readline().decode().split())
    return process, f"http://127.0.0.1:{ports['http']}"


def stop_target(process):
    process.stdin.close()
    process.terminate()
    process.wait()
    process.stdout.close()
