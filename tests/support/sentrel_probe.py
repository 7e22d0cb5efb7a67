"""Drives a running sentrel on 127.0.0.1:9091 from tests: starts and stops the binary, speaks
raw HTTP/1.x over sockets, HTTP/2 with prior knowledge through curl or frame by frame, and
writes the few Protocol Buffers fields the tests need."""

import os
import resource
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"
PORT = 9091


class Sentrel:
    """A sentrel process; `start()` returns once the port accepts connections. With
    `open_files`, the process's open-file limit is lowered or raised to that many."""

    def __init__(self, binary, open_files=None):
        self.binary = binary
        self.open_files = open_files
        self.process = None

    def start(self):
        limit = self.open_files
        set_limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))) if limit else None
        self.process = subprocess.Popen([self.binary], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=set_limit)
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


class TargetServer:
    """tests/support/target_server.py in a process of its own; `http` is its base URL."""

    def __init__(self):
        server = os.path.join(os.path.dirname(os.path.abspath(__file__)), "target_server.py")
        self.process = subprocess.Popen([sys.executable, server], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ports = dict(item.split("=") for item in self.process.stdout.readline().decode().split())
        self.port = int(ports["http"])
        self.http = "http://127.0.0.1:%d" % self.port

    def held(self):
        """(hold requests received, holds whose client still waits)."""
        with socket.create_connection((HOST, self.port), timeout=10) as sock:
            sock.sendall(b"GET /held HTTP/1.1\r\nHost: t\r\n\r\n")
            answer = read_response(sock)
        fields = dict(item.split(b"=") for item in answer.body.split())
        return int(fields[b"arrived"]), int(fields[b"holding"])

    def stop(self):
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()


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


def frame(kind, flags, stream, payload):
    """An HTTP/2 frame."""
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
CANCEL = 0x8
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, b"")


def hpack_fields(fields):
    """A header block of literal fields without indexing and without Huffman coding (names and
    values shorter than 127 bytes)."""
    block = b""
    for name, value in fields:
        block += b"\x00" + varint(len(name)) + name.encode() + varint(len(value)) + value.encode()
    return block


def request_block(method, path, extra=()):
    return hpack_fields([(":method", method), (":scheme", "http"), (":authority", "a"), (":path", path)]
                        + list(extra))


class H2Answer:
    """What a stream received: its header blocks (joined in `head`, one by one in `heads`), its
    DATA payload, whether it ended, and the error code of an RST_STREAM (None when not reset)."""

    def __init__(self):
        self.head, self.body, self.ended, self.reset = b"", b"", False, None
        self.heads = []

    def statuses(self):
        """The :status of each header block, interim ones first (needs `header_table_size=0`)."""
        return [status_of(block) for block in self.heads]


# Status codes of the HPACK static table, by index.
STATIC_STATUS = {8: 200, 9: 204, 10: 206, 11: 304, 12: 400, 13: 404, 14: 500}
# HPACK Huffman codes of the digits: (code, length in bits) -> digit.
HUFFMAN_DIGITS = {(0x0, 5): "0", (0x1, 5): "1", (0x2, 5): "2", (0x19, 6): "3", (0x1A, 6): "4",
                  (0x1B, 6): "5", (0x1C, 6): "6", (0x1D, 6): "7", (0x1E, 6): "8", (0x1F, 6): "9"}


def status_of(block):
    """The :status of a response header block, which a server sends first. Reads the forms a
    status takes when the client has turned the dynamic table off: a static table entry, or a
    literal whose name is :status (static index 8) and whose value is digits, plain or Huffman
    coded, after any table size updates."""
    at = 0
    while block[at] & 0xE0 == 0x20:  # a dynamic table size update to a small size
        at += 1
    if block[at] & 0x80:
        return STATIC_STATUS[block[at] & 0x7F]
    name_index = block[at] & (0x3F if block[at] & 0x40 else 0x0F)
    if name_index != 8:
        raise ValueError(f"the block does not begin with :status: {block[:16]!r}")
    length = block[at + 1] & 0x7F
    value = block[at + 2:at + 2 + length]
    if not block[at + 1] & 0x80:
        return int(value)
    digits, code, size = "", 0, 0
    for bit in "".join(f"{byte:08b}" for byte in value):
        code, size = code << 1 | int(bit), size + 1
        if (code, size) in HUFFMAN_DIGITS:
            digits, code, size = digits + HUFFMAN_DIGITS[(code, size)], 0, 0
        elif size > 6:
            break  # the padding
    return int(digits)


class H2Client:
    """One HTTP/2 connection with prior knowledge that obeys the server's flow control: request
    bodies go out only as far as the connection's and the stream's send windows allow, and
    every DATA byte received is given back at once. Reads block at most `timeout` seconds. With
    `header_table_size=0` the server may not use HPACK's dynamic table, so that
    `H2Answer.statuses()` can read the answers' status codes."""

    MAX_FRAME = 16384

    def __init__(self, timeout=10, header_table_size=None):
        self.sock = connect(timeout)
        self.sock.sendall(H2_PREFACE)
        if header_table_size is not None:
            self.sock.sendall(frame(SETTINGS, 0, 0, (1).to_bytes(2, "big") + header_table_size.to_bytes(4, "big")))
        self.unread = b""
        self.initial_window = 65535
        self.connection_window = 65535
        self.stream_windows = {}
        self.answers = {}
        self.goaway = None

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, frames):
        self.sock.sendall(frames)

    def request(self, stream, method, path, fields=(), end_stream=False):
        """Opens `stream` with a request head; the body follows through `upload`."""
        self.stream_windows[stream] = self.initial_window
        self.answers[stream] = H2Answer()
        flags = END_HEADERS | (END_STREAM if end_stream else 0)
        self.send(frame(HEADERS, flags, stream, request_block(method, path, fields)))

    def reset(self, stream, code=CANCEL):
        self.send(frame(RST_STREAM, 0, stream, code.to_bytes(4, "big")))

    def upload(self, bodies, until_answered=False):
        """Sends each stream's body of `bodies` ({stream: bytes}), interleaving the streams frame
        by frame, the last frame with END_STREAM. A stream stops early when the server resets
        it, or, with `until_answered`, once its answer is complete. Returns the streams that
        stopped early because they were answered."""
        left, answered = dict(bodies), []
        while left:
            for stream in list(left):
                answer = self.answers[stream]
                if answer.reset is not None or (until_answered and answer.ended):
                    if answer.reset is None:
                        answered.append(stream)
                    del left[stream]
                    continue
                size = min(len(left[stream]), self.MAX_FRAME, self.connection_window,
                           self.stream_windows[stream])
                last = size == len(left[stream])
                if size == 0 and not last:
                    continue
                self.connection_window -= size
                self.stream_windows[stream] -= size
                self.send(frame(DATA, END_STREAM if last else 0, stream, left[stream][:size]))
                left[stream] = left[stream][size:]
                if last:
                    del left[stream]
            if left:
                self.read_frame()  # window updates or answers
        return answered

    def wait_for(self, streams):
        """Reads until every stream of `streams` has been answered to its end or reset."""
        while not all(self.answers[s].ended or self.answers[s].reset is not None for s in streams):
            self.read_frame()
        return {stream: self.answers[stream] for stream in streams}

    def read_frame(self):
        """Reads and handles one frame; returns (kind, flags, stream, payload)."""
        while len(self.unread) < 9 or len(self.unread) < 9 + int.from_bytes(self.unread[:3], "big"):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.unread += chunk
        length, kind, flags = int.from_bytes(self.unread[:3], "big"), self.unread[3], self.unread[4]
        stream = int.from_bytes(self.unread[5:9], "big") & 0x7FFFFFFF
        payload, self.unread = self.unread[9:9 + length], self.unread[9 + length:]
        self.handle(kind, flags, stream, payload)
        return kind, flags, stream, payload

    def handle(self, kind, flags, stream, payload):
        answer = self.answers.setdefault(stream, H2Answer()) if stream else None
        if kind == SETTINGS and not flags & ACK:
            for at in range(0, len(payload), 6):
                if int.from_bytes(payload[at:at + 2], "big") == 4:  # SETTINGS_INITIAL_WINDOW_SIZE
                    value = int.from_bytes(payload[at + 2:at + 6], "big")
                    for open_stream in self.stream_windows:
                        self.stream_windows[open_stream] += value - self.initial_window
                    self.initial_window = value
            self.send(frame(SETTINGS, ACK, 0, b""))
        elif kind == PING and not flags & ACK:
            self.send(frame(PING, ACK, 0, payload))
        elif kind == GOAWAY:
            self.goaway = int.from_bytes(payload[4:8], "big")
        elif kind == WINDOW_UPDATE:
            increment = int.from_bytes(payload, "big") & 0x7FFFFFFF
            if stream == 0:
                self.connection_window += increment
            elif stream in self.stream_windows:
                self.stream_windows[stream] += increment
        elif kind == RST_STREAM:
            answer.reset = int.from_bytes(payload, "big")
        elif kind in (HEADERS, DATA):
            if kind == HEADERS:
                answer.head += payload
                answer.heads.append(payload)
            else:
                answer.body += payload
                if payload:
                    increment = len(payload).to_bytes(4, "big")
                    self.send(frame(WINDOW_UPDATE, 0, 0, increment))
                    if not flags & END_STREAM:
                        self.send(frame(WINDOW_UPDATE, 0, stream, increment))
            answer.ended = answer.ended or bool(flags & END_STREAM)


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
