"""Drives a running sentrel on 127.0.0.1:9091 from tests: starts and stops the binary, speaks
raw HTTP/1.x over sockets, HTTP/2 with prior knowledge through curl, and writes the few
Protocol Buffers fields the tests need."""

import socket
import subprocess
import time

HOST = "127.0.0.1"
PORT = 9091


class Sentrel:
    """A sentrel process; `start()` returns once the port accepts connections."""

    def __init__(self, binary):
        self.binary = binary
        self.process = None

    def start(self):
        self.process = subprocess.Popen([self.binary], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("sentrel exited: " + self.process.stderr.read().decode())
            try:
                socket.create_connection((HOST, PORT), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("sentrel did not start listening")

    def stop(self, signal_number=15, timeout=40):
        """Sends the signal and returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
        status = self.process.wait(timeout=timeout)
        self.process.stdout.close()
        self.process.stderr.close()
        return status


class Response:
    def __init__(self, version, status, headers, body):
        self.version, self.status, self.headers, self.body = version, status, headers, body

    def header(self, name):
        return self.headers.get(name.lower())


def connect(timeout=10):
    return socket.create_connection((HOST, PORT), timeout=timeout)


_unread = {}  # bytes received past the last response, per socket


def read_response(sock):
    """Reads one HTTP/1 response (Content-Length framed); None when the connection closed first."""
    data = _unread.pop(id(sock), b"")
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    version, status = lines[0].split(" ")[0], int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    _unread[id(sock)] = rest[length:]
    return Response(version, status, headers, rest[:length])


def closed_by_server(sock):
    """True when the server closes the connection (reads until end of stream)."""
    try:
        while True:
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, socket.timeout):
        return False


def http1(method, target, version="HTTP/1.1", headers=(), body=b""):
    """One request on a new connection; the head is built from the arguments."""
    head = f"{method} {target} {version}\r\nHost: {HOST}\r\n"
    head += "".join(f"{name}: {value}\r\n" for name, value in headers)
    with connect() as sock:
        sock.sendall(head.encode("latin-1") + b"\r\n" + body)
        return read_response(sock)


def post_check(body, content_type="application/protobuf", version="HTTP/1.1", target="/monitor/website"):
    headers = [("Content-Length", str(len(body)))]
    if content_type is not None:
        headers.append(("Content-Type", content_type))
    return http1("POST", target, version, headers, body)


def h2(method, target, content_type=None, body=None, extra=()):
    """One request over HTTP/2 with prior knowledge, through curl."""
    command = ["curl", "-s", "--http2-prior-knowledge", "-X", method, "-D", "-", "-o", "-",
               "--max-time", "20"]
    if content_type is not None:
        command += ["-H", f"Content-Type: {content_type}"]
    elif body is not None:
        command += ["-H", "Content-Type:"]
    if body is not None:
        command += ["--data-binary", "@-"]
    command += list(extra) + [f"http://{HOST}:{PORT}{target}"]
    result = subprocess.run(command, input=body, capture_output=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError(f"curl failed ({result.returncode}): {result.stderr.decode()}")
    head, _, payload = result.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return Response(lines[0].split(" ")[0], int(lines[0].split(" ")[1]), headers, payload)


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def length_delimited(field, payload):
    return varint(field << 3 | 2) + varint(len(payload)) + payload


def check_request(url="http://127.0.0.1:9091/", padding=b""):
    """A WebsiteRequest with `url` (field 2) and, when given, `body` (field 15) as padding."""
    message = length_delimited(2, url.encode())
    if padding:
        message += length_delimited(15, padding)
    return message


def check_request_of_size(size):
    """A valid WebsiteRequest of exactly `size` bytes (padding in field 15)."""
    base = check_request()
    for header in range(2, 6):  # tag byte plus the varint length of the padding
        padding = size - len(base) - header
        if len(length_delimited(15, b"x" * padding)) == size - len(base):
            return base + length_delimited(15, b"x" * padding)
    raise ValueError(size)
