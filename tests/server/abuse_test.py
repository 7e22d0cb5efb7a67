"""Hostile and broken clients against the running sentrel over real sockets: streams reset as
fast as they open, frame floods, a header block without end, a window that never opens,
connections up to the open-file limit, a graceful stop with a thousand checks in flight, requests
hidden in the body of another, and bodies that stop or trickle. Each attack runs for a bounded
time while another client is served; the service's memory, descriptors and CPU time are read
from /proc.

Usage: abuse_test.py SENTREL_BINARY [unittest arguments, e.g. a TestCase name]"""

import os
import select
import signal
import socket
import sys
import threading
import time
import unittest

SUPPORT = os.path.join(os.path.dirname(__file__), "..", "support")
sys.path.insert(0, SUPPORT)
import sentrel_probe as probe  # noqa: E402
from sentrel_probe import (ACK, CANCEL, DATA, END_HEADERS, END_STREAM, H2_PREFACE, HEADERS,  # noqa: E402
                           PING, RST_STREAM, SETTINGS, WINDOW_UPDATE, frame, request_block)

SENTREL = None  # set from the command line
CONTINUATION = 0x9
CHECK_HEAD = [("content-type", "application/protobuf")]
# Growth of the service's resident memory that still counts as bounded for one attack.
MEMORY_BOUND = 64 * 1024 * 1024



def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def answered(url, timeout=10):
    """Posts a check of `url` over HTTP/1.1 on a new connection; True when it came back 200."""
    try:
        sock = probe.connect(timeout)
    except OSError:
        return False
    with sock:
        body = probe.check_request(url)
        head = (f"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Type: application/protobuf\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        try:
            sock.sendall(head + body)
            response = probe.read_response(sock)
        except OSError:
            return False
        return response is not None and response.status == 200


class ServiceUnderAttack(unittest.TestCase):
    """One target and one sentrel for the class; the service must survive every attack."""

    open_files = None  # RLIMIT_NOFILE for the service; None: inherited

    @classmethod
    def setUpClass(cls):
        cls.target = probe.TargetServer()
        cls.service = probe.Sentrel(SENTREL, cls.open_files).start()

    @classmethod
    def tearDownClass(cls):
        status = cls.service.stop(signal.SIGINT)
        cls.target.stop()
        if status != 0:
            raise AssertionError(f"sentrel exited with {status}")

    @property
    def pid(self):
        return self.service.process.pid

    def assert_serving(self):
        self.assertTrue(answered(self.target.http + "/status/200"), "another client was not answered")


class ResetStreams(ServiceUnderAttack):
    def test_checks_of_streams_reset_at_once_are_cancelled(self):
        stop = threading.Event()
        opened = [0]

        def attack():
            with probe.H2Client() as client:
                body = probe.check_request(self.target.http + "/hold/20000")
                fields = CHECK_HEAD + [("content-length", str(len(body)))]
                stream = 1
                while not stop.is_set():
                    client.send(frame(HEADERS, END_HEADERS, stream, request_block("POST", "/monitor/website", fields))
                                + frame(DATA, END_STREAM, stream, body)
                                + frame(RST_STREAM, 0, stream, CANCEL.to_bytes(4, "big")))
                    opened[0] += 1
                    stream += 2
                    if opened[0] % 64 == 0:
                        client.sock.setblocking(False)  # take what the server sent, if anything
                        try:
                            while client.sock.recv(65536):
                                pass
                        except BlockingIOError:
                            pass
                        client.sock.setblocking(True)

        attacker = threading.Thread(target=attack)
        attacker.start()
        try:
            served = 0
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                self.assertTrue(answered(self.target.http + "/status/200"), "another client was not answered")
                served += 1
                time.sleep(0.2)
        finally:
            stop.set()
            attacker.join(30)
        arrived, _ = self.target.held()
        self.assertGreater(opened[0], 1000)
        self.assertGreater(served, 0)
        # The transfers that reached the target were ended long before the target's 20 s.
        self.assertTrue(wait_until(lambda: self.target.held()[1] == 0, 5),
                        f"{self.target.held()[1]} of {arrived} transfers of reset streams still run")
        self.assert_serving()


def settings_flood(client, end):
    while time.monotonic() < end:
        client.send(frame(SETTINGS, 0, 0, (4).to_bytes(2, "big") + (65535).to_bytes(4, "big")) * 100)


def ping_flood(client, end):
    while time.monotonic() < end:
        client.send(frame(PING, 0, 0, b"12345678") * 100)


def window_update_flood(client, end):
    while time.monotonic() < end:
        client.send(frame(WINDOW_UPDATE, 0, 0, (1).to_bytes(4, "big")) * 100)


def endless_header_block(client, end):
    client.send(frame(HEADERS, 0, 1, request_block("POST", "/monitor/website")))
    field = probe.hpack_fields([("x-filler", "f" * 100)])
    while time.monotonic() < end:
        client.send(frame(CONTINUATION, 0, 1, field * 100))


def window_that_never_opens(client, end):
    """Every answer waits for a window the client never gives."""
    client.send(frame(SETTINGS, 0, 0, (4).to_bytes(2, "big") + (0).to_bytes(4, "big")))
    body = probe.check_request("http://127.0.0.1:1/")
    fields = CHECK_HEAD + [("content-length", str(len(body)))]
    stream = 1
    while time.monotonic() < end:
        client.send(frame(HEADERS, END_HEADERS, stream, request_block("POST", "/monitor/website", fields))
                    + frame(DATA, END_STREAM, stream, body))
        stream += 2
        time.sleep(0.001)


class Floods(ServiceUnderAttack):
    """Each attacker writes for three seconds and never reads; the service may close its
    connection, but its memory stays bounded and another client is answered meanwhile."""

    def test_floods(self):
        cases = [("SETTINGS", settings_flood), ("PING", ping_flood), ("WINDOW_UPDATE", window_update_flood),
                 ("CONTINUATION without end", endless_header_block),
                 ("window that never opens", window_that_never_opens)]
        for name, attack in cases:
            with self.subTest(name):
                before = resident_bytes(self.pid)
                peak = [before]

                def run():
                    try:
                        with probe.H2Client(timeout=5) as client:
                            attack(client, time.monotonic() + 3)
                    except OSError:
                        pass  # closed by the service: an allowed end of the attack

                attacker = threading.Thread(target=run)
                attacker.start()
                while attacker.is_alive():
                    peak[0] = max(peak[0], resident_bytes(self.pid))
                    self.assert_serving()
                    attacker.join(0.2)
                self.assertLess(peak[0] - before, MEMORY_BOUND, f"{name}: grew by {peak[0] - before} bytes")
                self.assert_serving()


class OpenFileLimit(ServiceUnderAttack):
    open_files = 256

    def test_at_the_limit_no_busy_loop_and_served_again_once_descriptors_free(self):
        held = []
        try:
            for i in range(self.open_files + 64):  # past the limit: the rest wait in the backlog
                sock = socket.create_connection((probe.HOST, probe.PORT), timeout=5)
                if i % 2:
                    sock.sendall(b"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Le")  # half a head
                held.append(sock)
            time.sleep(0.5)
            before = cpu_seconds(self.pid)
            time.sleep(3)
            self.assertLess(cpu_seconds(self.pid) - before, 0.5, "the service spins at the limit")
        finally:
            for sock in held:
                sock.close()
        self.assertTrue(wait_until(lambda: answered(self.target.http + "/status/200", timeout=2), 10))


def answers_until_closed(sock):
    """Every HTTP/1 answer on `sock` until the service closes the connection."""
    answers = []
    while (answer := probe.read_response(sock)) is not None:
        answers.append(answer)
    return answers


class Smuggling(ServiceUnderAttack):
    """A write that hides a check request inside the body of another request: the front request
    gets one answer, the connection closes, and the hidden check never reaches its target. A
    Transfer-Encoding frames a body only when it is exactly chunked."""

    # (request line of the front request, its head fields, its body, status of its one answer)
    CASES = [
        ("GET / HTTP/1.1", ["Transfer-Encoding: gzip"], b"", 400),
        ("GET / HTTP/1.1", ["Transfer-Encoding: identity"], b"", 400),
        ("GET / HTTP/1.1", ["Transfer-Encoding: chunked, gzip"], b"0\r\n\r\n", 400),
        ("GET / HTTP/1.1", ["Transfer-Encoding: xchunked"], b"", 400),
        ("GET / HTTP/1.1", ["Transfer-Encoding: chunked, chunked"], b"0\r\n\r\n", 400),
        ("GET / HTTP/1.1", ["Transfer-Encoding: chunked", "Transfer-Encoding: gzip"], b"0\r\n\r\n", 400),
        ("GET / HTTP/1.1", ["Transfer-Encoding:"], b"", 400),
        ("GET / HTTP/1.1", ["Transfer-Encoding: gzip", "Content-Length: 0"], b"", 400),
        ("GET / HTTP/1.1", ["Content-Length: 0", "Transfer-Encoding: gzip"], b"", 400),
        ("GET / HTTP/1.1", ["Transfer-Encoding: chunked", "Content-Length: 5"], b"0\r\n\r\n", 400),
        ("GET / HTTP/1.1", ["Content-Length: 5", "Transfer-Encoding: chunked"], b"0\r\n\r\n", 400),
        ("POST /monitor/website HTTP/1.1", ["Content-Type: application/protobuf", "Transfer-Encoding: gzip"],
         b"", 400),
        ("POST /monitor/website HTTP/1.1",
         ["Content-Type: application/protobuf", "Transfer-Encoding: identity", "Content-Length: 0"], b"", 400),
        ("GET / HTTP/1.0", ["Connection: keep-alive", "Transfer-Encoding: gzip"], b"", 400),
        ("POST /monitor/website HTTP/1.0",
         ["Connection: keep-alive", "Content-Type: application/protobuf", "Transfer-Encoding: identity"], b"", 400),
        # Chunked framing, which HTTP/1.0 does not know: served, then the connection closes.
        ("GET / HTTP/1.0", ["Connection: keep-alive", "Transfer-Encoding: chunked"], b"0\r\n\r\n", 200),
        # Values that only begin like chunked are malformed, not chunked.
        *[("GET / HTTP/1.1", ["Transfer-Encoding: " + value], b"0\r\n\r\n", 400)
          for value in ("chunked x", "chunked\tx", "chunked;x", "chunked=1", "chunked/1", 'chunked"',
                        "chunked x, chunked", "chunked,", ", chunked", "chunked,,chunked", "chunked;q=1")],
        # The reproduction: a check whose Transfer-Encoding is "chunked x".
        ("POST /monitor/website HTTP/1.1", ["Content-Type: application/protobuf", "Transfer-Encoding: chunked x"],
         b"0\r\n\r\n", 400),
        # Chunked after a coding the service does not apply: 501, on either version.
        ("GET / HTTP/1.1", ["Transfer-Encoding: gzip, chunked"], b"0\r\n\r\n", 501),
        ("GET / HTTP/1.1", ["Transfer-Encoding: GZIP ,\tChunked"], b"0\r\n\r\n", 501),
        ("GET / HTTP/1.1", ["Transfer-Encoding: identity, chunked"], b"0\r\n\r\n", 501),
        ("GET / HTTP/1.1", ["Transfer-Encoding: gzip", "Transfer-Encoding: chunked"], b"0\r\n\r\n", 501),
        ("POST /monitor/website HTTP/1.0",
         ["Connection: keep-alive", "Content-Type: application/protobuf", "Transfer-Encoding: gzip, chunked"],
         b"0\r\n\r\n", 501),
        # A folded line would be joined into the value before it: refused whatever it holds.
        ("GET / HTTP/1.1", ["Transfer-Encoding: chunked", " Content-Length: 5"], b"0\r\n\r\n", 400),
        ("GET / HTTP/1.1", ["Transfer-Encoding:", " chunked"], b"0\r\n\r\n", 400),
        ("GET / HTTP/1.1", ["X-Note: a", "\tTransfer-Encoding: chunked"], b"0\r\n\r\n", 400),
    ]

    def test_hidden_request_is_never_read(self):
        body = probe.check_request(self.target.http + "/hold/10")
        hidden = (b"POST /monitor/website HTTP/1.1\r\nHost: x\r\nContent-Type: application/protobuf\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        arrived, _ = self.target.held()
        for request_line, fields, front_body, status in self.CASES:
            head = "".join(line + "\r\n" for line in [request_line, "Host: x"] + fields)
            with self.subTest(request_line=request_line, fields=fields), probe.connect() as sock:
                sock.sendall(head.encode() + b"\r\n" + front_body + hidden)
                self.assertEqual([answer.status for answer in answers_until_closed(sock)], [status])
        # A check sent openly arrives; it is the only one.
        self.assertTrue(answered(self.target.http + "/hold/10"))
        self.assertEqual(self.target.held()[0], arrived + 1)
        self.assert_serving()


def stops(body):
    """A body that stops after 10 bytes: (seconds after the head, bytes) pieces."""
    return [(0, body[:10])]


def trickles(body):
    """A body that trickles in at one byte a second."""
    return [(second, body[second:second + 1]) for second in range(len(body))]


def feed(sock, pieces, wrap, answered, read, limit):
    """Sends `pieces` (see stops()) through `wrap` on `sock` until `answered()`, calling `read()`
    whenever the service has sent something. Returns the seconds from the end of the head to the
    answer; fails after `limit` seconds."""
    start = time.monotonic()
    pieces = list(pieces)
    while not answered():
        now = time.monotonic() - start
        if now > limit:
            raise AssertionError(f"no answer within {limit} s")
        while pieces and pieces[0][0] <= now:
            sock.sendall(wrap(pieces.pop(0)[1]))
        wait = (pieces[0][0] - now) if pieces else limit - now
        if select.select([sock], [], [], max(0, min(wait, 0.5)))[0]:
            read()
    return time.monotonic() - start


class SlowBodies(ServiceUnderAttack):
    """A request body must arrive whole within the request timeout (5 s) after its head. One that
    stops part-way or trickles in is answered 408 with an empty body; HTTP/1 then closes the
    connection, HTTP/2 resets the stream after the answer and serves its other streams. No check
    starts for such a body. Bounds are generous: the answer comes between 4 and 10 s."""

    FEEDERS = {"stops after 10 bytes": stops, "trickles one byte a second": trickles}
    EARLIEST, LATEST = 4, 10

    def setUp(self):
        self.body = probe.check_request(self.target.http + "/hold/10")
        self.arrived = self.target.held()[0]

    def tearDown(self):
        self.assertEqual(self.target.held()[0], self.arrived, "a check started for a body that did not arrive")
        self.assert_serving()

    def check_head(self, version="HTTP/1.1"):
        return (f"POST /monitor/website {version}\r\nHost: a\r\nContent-Type: application/protobuf\r\n"
                f"Content-Length: {len(self.body)}\r\n\r\n").encode()

    def test_http1(self):
        for name, feeder in self.FEEDERS.items():
            with self.subTest(name), probe.connect(timeout=self.LATEST) as sock:
                sock.sendall(self.check_head())
                answers = []
                elapsed = feed(sock, feeder(self.body), lambda piece: piece, lambda: answers,
                               lambda: answers.append(probe.read_response(sock)), self.LATEST)
                self.assertEqual([(answer.status, answer.body) for answer in answers], [(408, b"")])
                self.assertGreater(elapsed, self.EARLIEST)
                self.assertEqual(answers_until_closed(sock), [])

    def test_h2c_stream_among_others(self):
        for name, feeder in self.FEEDERS.items():
            with self.subTest(name), probe.H2Client(timeout=self.LATEST, header_table_size=0) as client:
                client.request(1, "POST", "/monitor/website",
                               CHECK_HEAD + [("content-length", str(len(self.body)))])
                client.request(3, "GET", "/", end_stream=True)
                slow = client.answers[1]
                elapsed = feed(client.sock, feeder(self.body), lambda piece: frame(DATA, 0, 1, piece),
                               lambda: slow.ended, client.read_frame, self.LATEST)
                self.assertEqual((slow.statuses(), slow.body), ([408], b""))
                self.assertGreater(elapsed, self.EARLIEST)
                # Asked to stop sending (NO_ERROR), and the connection serves on.
                while slow.reset is None:
                    client.read_frame()
                self.assertEqual(slow.reset, 0)
                self.assertEqual(client.answers[3].body, b"Orvalyn Location Server")
                client.request(5, "GET", "/", end_stream=True)
                self.assertEqual(client.wait_for([5])[5].body, b"Orvalyn Location Server")
                self.assertIsNone(client.goaway)

    def stall_many(self):
        """300 HTTP/1.1 connections and 200 h2c streams on two connections, every body stopped
        after 10 bytes; returns the service's resident bytes once each has been answered 408."""
        fields = CHECK_HEAD + [("content-length", str(len(self.body)))]
        connections, clients = [], []
        try:
            for _ in range(300):
                sock = probe.connect(timeout=self.LATEST + 5)
                sock.sendall(self.check_head() + self.body[:10])
                connections.append(sock)
            for _ in range(2):
                client = probe.H2Client(timeout=self.LATEST + 5, header_table_size=0)
                clients.append(client)
                for stream in range(1, 201, 2):
                    client.request(stream, "POST", "/monitor/website", fields)
                    client.send(frame(DATA, 0, stream, self.body[:10]))
            for sock in connections:
                self.assertEqual(probe.read_response(sock).status, 408)
            for client in clients:
                answers = client.wait_for(range(1, 201, 2))
                self.assertEqual({status for answer in answers.values() for status in answer.statuses()}, {408})
            return resident_bytes(self.pid)
        finally:
            for connection in connections + clients:
                connection.close()

    def test_many_at_once_are_let_go(self):
        # Every worker has served a connection, so its own descriptors are open already.
        for _ in range(2 * os.cpu_count()):
            self.assertEqual(probe.http1("GET", "/").status, 200)
        descriptors = open_descriptors(self.pid)
        peaks = []
        for _ in range(3):
            peaks.append(self.stall_many())
            self.assertTrue(wait_until(lambda: open_descriptors(self.pid) <= descriptors, 10),
                            f"{open_descriptors(self.pid)} descriptors open, {descriptors} before")
        # The allocator settles in the first rounds; after that a round that left its requests
        # behind would grow by their buffers (300 x 64 KiB for the HTTP/1 connections alone).
        self.assertLess(peaks[2] - peaks[1], 4 * 1024 * 1024, f"resident bytes per round: {peaks}")


class GracefulStop(unittest.TestCase):
    CHECKS = 1000

    def test_sigterm_answers_every_accepted_check(self):
        target = probe.TargetServer()
        service = probe.Sentrel(SENTREL, open_files=4096).start()
        clients = []
        try:
            body = probe.check_request(target.http + "/hold/3000")
            fields = CHECK_HEAD + [("content-length", str(len(body)))]
            per_connection = 100
            for first in range(0, self.CHECKS, per_connection):
                client = probe.H2Client(timeout=40)
                clients.append(client)
                streams = [1 + 2 * i for i in range(per_connection)]
                for stream in streams:
                    client.request(stream, "POST", "/monitor/website", fields)
                    client.send(frame(DATA, END_STREAM, stream, body))
            self.assertTrue(wait_until(lambda: target.held()[0] == self.CHECKS, 20), target.held())
            service.process.send_signal(signal.SIGTERM)
            for client in clients:
                answers = client.wait_for([1 + 2 * i for i in range(per_connection)])
                for stream, answer in answers.items():
                    self.assertIsNone(answer.reset, stream)
                    self.assertTrue(answer.ended, stream)
                    self.assertTrue(answer.head, stream)
                    # A WebsiteResponse with status code 200 (field 4 = 200).
                    self.assertIn(bytes.fromhex("20 C8 01"), answer.body, stream)
            self.assertEqual(service.stop(signal.SIGTERM), 0)
        finally:
            for client in clients:
                client.close()
            if service.process.poll() is None:
                service.stop(signal.SIGINT)
            target.stop()


if __name__ == "__main__":
    SENTREL = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
