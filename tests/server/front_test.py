"""The check service's HTTP front, tested against the running sentrel binary on port 9091.

Usage: front_test.py SENTREL_BINARY [unittest arguments, e.g. a TestCase name]"""

import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import sentrel_probe as probe  # noqa: E402
from sentrel_probe import H2_PREFACE, frame, request_block  # noqa: E402

SENTREL = None  # set from the command line
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LIMIT = 262144

def assert_reached_check(test, response):
    """The request was extracted and decoded, so it reached the check."""
    test.assertEqual((response.status, response.header("content-type")), (200, "application/protobuf"))


class ServiceTest(unittest.TestCase):
    """Runs one sentrel for the test case's methods."""

    @classmethod
    def setUpClass(cls):
        cls.service = probe.Sentrel(SENTREL).start()

    @classmethod
    def tearDownClass(cls):
        # A crash or a sanitizer report while serving shows in the exit status.
        status = cls.service.stop(signal.SIGINT)
        if status != 0:
            raise AssertionError(f"sentrel exited with {status}")

    def assert_still_serving(self):
        self.assertEqual(probe.http1("GET", "/").status, 200)


def on_every_protocol(send):
    """Runs `send(version)` for HTTP/1.0, HTTP/1.1 and h2c; yields (protocol, response)."""
    for version in ("HTTP/1.0", "HTTP/1.1", "h2c"):
        yield version, send(version)


def request(version, method, target, content_type=None, body=None):
    if version == "h2c":
        return probe.h2(method, target, content_type, body)
    headers = []
    if content_type is not None:
        headers.append(("Content-Type", content_type))
    if body is not None:
        headers.append(("Content-Length", str(len(body))))
    return probe.http1(method, target, version, headers, body or b"")


class Routes(ServiceTest):
    def test_banner(self):
        for version, response in on_every_protocol(lambda v: request(v, "GET", "/")):
            with self.subTest(version):
                self.assertEqual(response.status, 200)
                self.assertEqual(response.header("content-type"), "text/plain; charset=utf-8")
                self.assertEqual(response.body, b"Orvalyn Location Server")

    def test_everything_else_is_404_with_an_empty_body(self):
        cases = [("HEAD", "/"), ("POST", "/"), ("GET", "/monitor/website"),
                 ("PUT", "/monitor/website"), ("POST", "/monitor/website/"), ("GET", "/index.html"),
                 ("GET", "//"), ("DELETE", "/")]
        for method, target in cases:
            for version, response in on_every_protocol(lambda v: request(v, method, target)):
                with self.subTest(method=method, target=target, version=version):
                    self.assertEqual(response.status, 404)
                    self.assertEqual(response.body, b"")
                    self.assertIsNone(response.header("content-type"))

    def test_query_string_takes_no_part_in_the_match(self):
        for version, response in on_every_protocol(lambda v: request(v, "GET", "/?x=1")):
            with self.subTest(version):
                self.assertEqual(response.status, 200)
        for version, response in on_every_protocol(
                lambda v: request(v, "POST", "/monitor/website?x=1", "application/protobuf",
                                  probe.check_request())):
            with self.subTest(version):
                assert_reached_check(self, response)

    def test_absolute_form_is_routed_by_its_path(self):
        # (method, target, status); a POST carries a check request, a 200 for it is the check's.
        cases = [("GET", "http://x/", 200), ("GET", "HTTP://x:9091/?q=1", 200), ("GET", "http://x", 200),
                 ("GET", "https://x/", 200), ("POST", "http://x/monitor/website", 200),
                 ("POST", "http://x:9091/monitor/website?x=1", 200), ("GET", "http://x/monitor/website", 404),
                 ("POST", "http://x/monitor/website/", 404), ("GET", "http://x/index.html", 404),
                 ("GET", "ftp://x/", 404), ("POST", "http://x", 404)]
        for method, target, status in cases:
            for version in ("HTTP/1.0", "HTTP/1.1"):
                with self.subTest(method=method, target=target, version=version):
                    if method == "POST":
                        response = request(version, method, target, "application/protobuf", probe.check_request())
                    else:
                        response = request(version, method, target)
                    self.assertEqual(response.status, status)
                    if status == 200:
                        self.assertEqual(response.header("content-type"),
                                         "text/plain; charset=utf-8" if method == "GET" else "application/protobuf")

    def test_keep_alive_per_version(self):
        # HTTP/1.1 keeps the connection by default, HTTP/1.0 only when asked.
        for version, keep_header, keeps in (("HTTP/1.1", "", True), ("HTTP/1.0", "", False),
                                            ("HTTP/1.0", "Connection: keep-alive\r\n", True),
                                            ("HTTP/1.1", "Connection: close\r\n", False)):
            with self.subTest(version=version, header=keep_header), probe.connect() as sock:
                sock.sendall(f"GET / {version}\r\nHost: a\r\n{keep_header}\r\n".encode())
                self.assertEqual(probe.read_response(sock).status, 200)
                if keeps:
                    sock.sendall(f"GET /x {version}\r\nHost: a\r\n{keep_header}\r\n".encode())
                    self.assertEqual(probe.read_response(sock).status, 404)
                else:
                    self.assertTrue(probe.closed_by_server(sock))

    def test_pipelined_requests_are_answered_in_order(self):
        with probe.connect() as sock:
            sock.sendall(b"GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"
                         b"POST /monitor/website HTTP/1.1\r\nHost: a\r\n"
                         b"Content-Type: application/protobuf\r\nContent-Length: 0\r\n\r\n")
            statuses = [probe.read_response(sock).status for _ in range(3)]
        # The empty check request decodes; the check then refuses its empty url.
        self.assertEqual(statuses, [404, 200, 400])

    def test_h2_streams_of_one_connection(self):
        frames = b"".join(frame(1, 5, stream, request_block("GET", path))
                          for stream, path in ((1, "/"), (3, "/x"), (5, "/")))
        answers = h2_exchange(frames, expected_streams=3)
        # Static table entries 8 and 13 are ":status 200" and ":status 404".
        self.assertEqual({stream: answer.head[0] for stream, answer in answers.items()},
                         {1: 0x88, 3: 0x8D, 5: 0x88})
        self.assertEqual(answers[1].body, b"Orvalyn Location Server")


def h2_exchange(frames, expected_streams):
    """Sends the preface and `frames` on one connection; returns each stream's H2Answer once
    `expected_streams` streams have ended."""
    with probe.H2Client() as client:
        client.send(frames)
        while sum(a.ended or a.reset is not None for a in client.answers.values()) < expected_streams:
            client.read_frame()
        return client.answers


class MediaType(ServiceTest):
    def test_media_type_rule(self):
        accepted = ["application/protobuf", "application/protobuf; charset=utf-8",
                    "  application/protobuf  ;x=y", "application/protobuf;"]
        refused = ["Application/Protobuf", "application/x-protobuf", "application/protobuf2",
                   "text/plain", "", None]
        body = probe.check_request()
        for content_type in accepted + refused:
            for version, response in on_every_protocol(
                    lambda v: request(v, "POST", "/monitor/website", content_type, body)):
                with self.subTest(content_type=content_type, version=version):
                    if content_type in accepted:
                        assert_reached_check(self, response)
                    else:
                        self.assertEqual((response.status, response.body), (400, b"Content type error"))
                        self.assertEqual(response.header("content-type"), "text/plain")

    def test_value_that_is_not_visible_ascii_is_no_media_type(self):
        with probe.connect() as sock:
            sock.sendall(b"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Type: application/protobuf\xff\r\n"
                         b"Content-Length: 0\r\n\r\n")
            self.assertEqual(probe.read_response(sock).body, b"Content type error")

    def test_refused_before_the_body_is_read(self):
        # The body is announced but never sent: the answer comes anyway, and the connection
        # closes so that the unread body is never taken for a request.
        with probe.connect(timeout=3) as sock:
            sock.sendall(b"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Type: text/plain\r\n"
                         b"Content-Length: 1000\r\n\r\n")
            response = probe.read_response(sock)
            self.assertEqual((response.status, response.body), (400, b"Content type error"))
            self.assertEqual(response.header("connection"), "close")
            sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n" + b"x" * 994)
            self.assertTrue(probe.closed_by_server(sock))


class BodyLimit(ServiceTest):
    def test_declared_length_over_the_limit_is_refused_at_once(self):
        with probe.connect(timeout=3) as sock:
            sock.sendall(b"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Type: application/protobuf\r\n"
                         b"Content-Length: 262145\r\n\r\n" + b"\x00" * 100)
            response = probe.read_response(sock)
            self.assertEqual((response.status, response.body), (413, b"Payload size is bigger than 256k"))
            self.assertTrue(probe.closed_by_server(sock))
        # On h2c the answer comes while the body is still announced; the rest of the body is
        # then dropped as it arrives (H2EarlyAnswers).
        headers = request_block("POST", "/monitor/website",
                                [("content-type", "application/protobuf"), ("content-length", str(LIMIT + 1))])
        answer = h2_exchange(frame(1, 4, 1, headers) + frame(0, 0, 1, b"\x00" * 100), expected_streams=1)[1]
        self.assertEqual(answer.body, b"Payload size is bigger than 256k")

    def test_exactly_the_limit_is_decoded(self):
        body = probe.check_request_of_size(LIMIT)
        self.assertEqual(len(body), LIMIT)
        for version, response in on_every_protocol(
                lambda v: request(v, "POST", "/monitor/website", "application/protobuf", body)):
            with self.subTest(version):
                assert_reached_check(self, response)

    def chunked(self, body, chunk_size=65536):
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + chunk_size]), body[i:i + chunk_size])
                          for i in range(0, len(body), chunk_size))
        with probe.connect() as sock:
            sock.sendall(b"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Type: application/protobuf\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n")
            return probe.read_response(sock)

    def test_chunked_body_growing_past_the_limit(self):
        assert_reached_check(self, self.chunked(probe.check_request_of_size(LIMIT)))
        response = self.chunked(probe.check_request_of_size(LIMIT + 1))
        self.assertEqual((response.status, response.body), (413, b"Payload size is bigger than 256k"))

    def test_h2_body_without_declared_length(self):
        # Uploaded from standard input, the body goes out without a content-length.
        command = ["curl", "-s", "--http2-prior-knowledge", "-X", "POST", "-T", "-", "-o", "/dev/null",
                   "-w", "%{http_code} %{content_type}", "-H", "Content-Type: application/protobuf",
                   "--max-time", "20", f"http://{probe.HOST}:{probe.PORT}/monitor/website"]
        out = subprocess.run(command, input=probe.check_request_of_size(LIMIT), capture_output=True,
                             timeout=30).stdout
        self.assertEqual(out, b"200 application/protobuf")


class BodyStream(ServiceTest):
    def test_body_cut_off_mid_way(self):
        cases = [
            (b"Content-Length: 100\r\n\r\n" + b"\x08" * 10, b"partial message"),
            (b"Transfer-Encoding: chunked\r\n\r\n10\r\n" + b"\x08" * 5, b"partial message"),
            (b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", b"bad chunk"),
        ]
        for rest, description in cases:
            with self.subTest(rest[:40]), probe.connect() as sock:
                sock.sendall(b"POST /monitor/website HTTP/1.1\r\nHost: a\r\n"
                             b"Content-Type: application/protobuf\r\n" + rest)
                sock.shutdown(socket.SHUT_WR)
                response = probe.read_response(sock)
                self.assertEqual(response.status, 400)
                self.assertEqual(response.body, b"Error that occur during reading payload: " + description)
        self.assert_still_serving()

    def test_client_leaving_while_its_check_runs_ends_the_transfer(self):
        # The check's target holds the transfer. Once the client has closed its connection, the
        # service ends the transfer, which the target sees as the end of its own connection. The
        # connection may first have carried checks that were answered (their target refuses
        # connections), whose watches for the client leaving have ended.
        def post(sock, body):
            sock.sendall(b"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Type: application/protobuf\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body)

        for answered_before in (0, 2):
            with self.subTest(answered_before=answered_before), \
                    socket.create_server(("127.0.0.1", 0)) as target:
                body = probe.check_request(f"http://127.0.0.1:{target.getsockname()[1]}/")
                with probe.connect() as sock:
                    for _ in range(answered_before):
                        post(sock, probe.check_request("http://127.0.0.1:1/"))
                        assert_reached_check(self, probe.read_response(sock))
                    post(sock, body)
                    target.settimeout(10)
                    held, _ = target.accept()
                with held:
                    held.settimeout(10)
                    while held.recv(65536):
                        pass  # the check's request, then the end of the connection
        self.assert_still_serving()

    def test_decoding_failures(self):
        cases = [
            (b"\x0b", "failed to decode Protobuf message: invalid wire type value: 3"),
            (b"\x12\x02\xff\xfe",
             "failed to decode Protobuf message: WebsiteRequest.url: invalid string value: data is not UTF-8 encoded"),
        ]
        for body, text in cases:
            for version, response in on_every_protocol(
                    lambda v: request(v, "POST", "/monitor/website", "application/protobuf", body)):
                with self.subTest(body=body, version=version):
                    self.assertEqual(response.status, 400)
                    self.assertEqual(response.body.decode(), "ProtoBuf deserialize error: " + text)

    def test_malformed_request_heads(self):
        cases = [b"GARBAGE\r\n\r\n", b"GET / HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n",
                 b"GET / HTTP/1.1 extra\r\n\r\n",
                 b"GET / HTTP/1.1\r\nHost: a\r\n" + b"X: " + b"y" * 20000 + b"\r\n\r\n",
                 b"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n",
                 b"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                 b"\x00\x01\x02\x03\r\n\r\n", b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"]
        for head in cases:
            with self.subTest(head[:40]), probe.connect() as sock:
                sock.sendall(head)
                response = probe.read_response(sock)
                self.assertEqual((response.status, response.body), (400, b""))
                self.assertTrue(probe.closed_by_server(sock))
        self.assert_still_serving()

    def test_broken_h2_traffic(self):
        preface = H2_PREFACE
        cases = {
            "garbage frames": preface + b"\xff" * 64,
            "data on an idle stream": preface + frame(0, 0, 1, b"hello"),
            "body cut off": preface + frame(1, 4, 1, request_block(
                "POST", "/monitor/website", [("content-type", "application/protobuf"), ("content-length", "100")]))
            + frame(0, 0, 1, b"\x08" * 10),
        }
        for name, traffic in cases.items():
            with self.subTest(name), probe.connect() as sock:
                sock.sendall(traffic)
            self.assertEqual(probe.h2("GET", "/").status, 200)
        self.assert_still_serving()


GET_BANNER = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
PROTOCOL_ERROR = 0x1


def h2_get(stream, fields):
    """A HEADERS frame that opens `stream` with a GET on "/" and ends it; `fields` follow the
    :method, :scheme and :path fields."""
    block = probe.hpack_fields([(":method", "GET"), (":scheme", "http"), (":path", "/")] + list(fields))
    return frame(probe.HEADERS, probe.END_HEADERS | probe.END_STREAM, stream, block)


class HeadRules(ServiceTest):
    """What a request head must be beyond its grammar. HTTP/1: one valid Host on HTTP/1.1 and
    never two (RFC 9112 §3.2), no field folded onto the next line (§5.2), one empty line before a
    request line ignored (§2.2). A refused head gets 400 and the connection closes. h2c: Host and
    :authority agree (RFC 9113 §8.3.1), and stream ids never go back (§5.1.1)."""

    def assert_exchange(self, data, statuses, serves_on):
        """Sends `data` on a new connection and reads one answer per status of `statuses`. The
        connection then serves another request, or the last answer said it closes (an HTTP/1.0
        answer says so by its version) and the service closed it."""
        with probe.connect(timeout=5) as sock:
            sock.sendall(data)
            answers = [probe.read_response(sock) for _ in statuses]
            self.assertEqual([answer.status for answer in answers], statuses)
            if serves_on:
                sock.sendall(GET_BANNER)
                self.assertEqual(probe.read_response(sock).status, 200)
            else:
                if answers[-1].version == "HTTP/1.1":
                    self.assertEqual(answers[-1].header("connection"), "close")
                self.assertTrue(probe.closed_by_server(sock))

    # (request line, its Host field lines, status)
    HOSTS = [
        ("GET / HTTP/1.1", [], 400),
        ("GET / HTTP/1.1", ["a", "a"], 400),
        ("GET / HTTP/1.1", ["a", "b"], 400),
        ("POST /monitor/website HTTP/1.1", [], 400),
        ("GET http://a/ HTTP/1.1", [], 400),
        *[("GET / HTTP/1.1", [value], 400)
          for value in ("a b", "a@b", "a:b", "a:1:2", "a/b", "a%4", "a%zz", "[::1", "[x]", "[::1]x", "[v.a]")],
        *[("GET / HTTP/1.1", [value], 200)
          for value in ("a", "a:9091", "a:", "127.0.0.1:9091", "[::1]", "[::1]:9091", "[v7.a:b]", "",
                        "A-b.c_d~e%41!$&'()*+,;=")],
        ("GET http://a/ HTTP/1.1", ["b"], 200),
        ("GET / HTTP/1.0", [], 200),
        ("GET / HTTP/1.0", ["a"], 200),
        ("GET / HTTP/1.0", ["a", "a"], 400),
        ("GET / HTTP/1.0", ["a b"], 400),
    ]

    def test_host(self):
        for request_line, hosts, status in self.HOSTS:
            head = "".join(line + "\r\n" for line in [request_line] + ["Host: " + host for host in hosts])
            with self.subTest(request_line=request_line, hosts=hosts):
                # HTTP/1.0 closes after every answer; HTTP/1.1 only after a refusal.
                self.assert_exchange(head.encode() + b"\r\n", [status],
                                     serves_on=status == 200 and request_line.endswith("1.1"))

    BODY = probe.check_request("http://127.0.0.1:1/")  # its target refuses the connection at once
    CHECK = (b"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Type: application/protobuf\r\n"
             b"Content-Length: %d\r\n\r\n" % len(BODY) + BODY)
    # (bytes, statuses of their answers, whether the connection serves on)
    EMPTY_LINES = [
        (b"\r\n" + GET_BANNER, [200], True),
        (b"\n" + GET_BANNER, [200], True),
        (GET_BANNER + b"\r\n" + GET_BANNER, [200, 200], True),
        (GET_BANNER + b"\n" + GET_BANNER, [200, 200], True),
        (CHECK + b"\r\n" + GET_BANNER, [200, 200], True),  # a CRLF after a body, as some clients send
        # Only one: a second empty line, or a line of whitespace, is no request line.
        (b"\r\n\r\n" + GET_BANNER, [400], False),
        (GET_BANNER + b"\n\n" + GET_BANNER, [200, 400], False),
        (b" \r\n" + GET_BANNER, [400], False),
        (b"\r" + GET_BANNER, [400], False),
    ]

    def test_one_empty_line_before_a_request_line_is_ignored(self):
        for data, statuses, serves_on in self.EMPTY_LINES:
            with self.subTest(data[:60]):
                self.assert_exchange(data, statuses, serves_on)

    FOLDS = [
        "GET / HTTP/1.1\r\nHost: a\r\nX-Note: a\r\n b",
        "GET / HTTP/1.1\r\nHost: a\r\nX-Note: a\r\n\tb",
        "GET / HTTP/1.1\r\nHost: a\r\nX-Note:\r\n b",
        "GET / HTTP/1.1\r\nHost: a\r\nX-Note: a\r\n \r\n b",
        "GET / HTTP/1.1\r\nHost:\r\n a",
        "GET / HTTP/1.1\r\nHost: a\r\n b",
        "GET / HTTP/1.0\r\nX-Note: a\r\n b",
        "POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Type: application/protobuf\r\n ;x=y\r\n"
        "Content-Length: 0",
    ]

    def test_obsolete_line_folding_is_refused(self):
        for head in self.FOLDS:
            with self.subTest(head):
                self.assert_exchange(head.encode() + b"\r\n\r\n", [400], serves_on=False)

    # (fields after :method, :scheme and :path; status, or None for a reset with PROTOCOL_ERROR)
    H2_HEADS = [
        ([(":authority", "a"), ("host", "a")], 200),
        ([(":authority", "a:9091"), ("host", "A:9091")], 200),
        ([(":authority", "a")], 200),
        ([("host", "a")], 200),
        ([(":authority", "a"), ("host", "b")], None),
        ([(":authority", "a:1"), ("host", "a")], None),
        ([(":authority", "a"), ("host", "a"), ("host", "a")], None),
        ([(":authority", "a"), ("transfer-encoding", "chunked")], None),
    ]

    def test_h2_host_and_authority(self):
        # Each on its own stream of one connection: a reset stream leaves the connection serving.
        with probe.H2Client(timeout=5, header_table_size=0) as client:
            for index, (fields, status) in enumerate(self.H2_HEADS):
                stream = 1 + 2 * index
                with self.subTest(fields):
                    client.answers[stream] = probe.H2Answer()
                    client.send(h2_get(stream, fields))
                    answer = client.wait_for([stream])[stream]
                    if status is None:
                        self.assertEqual(answer.reset, PROTOCOL_ERROR)
                    else:
                        self.assertEqual(answer.statuses(), [status])
            self.assertIsNone(client.goaway)

    def test_h2_stream_ids_never_go_back(self):
        authority = [(":authority", "a")]
        priority = frame(0x2, 0, 3, (0).to_bytes(4, "big") + b"\x0f")
        cases = {
            "5, then 3": h2_get(5, authority) + h2_get(3, authority),
            "1 and 7, then 5": h2_get(1, authority) + h2_get(7, authority) + h2_get(5, authority),
            "3 named by PRIORITY, 5, then 3": priority + h2_get(5, authority) + h2_get(3, authority),
        }
        for name, frames in cases.items():
            with self.subTest(name), probe.H2Client(timeout=5) as client:
                client.send(frames)
                while client.goaway is None:
                    client.read_frame()
                self.assertEqual(client.goaway, PROTOCOL_ERROR)
                self.assertTrue(probe.closed_by_server(client.sock))
        self.assert_still_serving()

    def test_h2_trailers_on_an_earlier_open_stream_are_no_new_stream(self):
        with probe.H2Client(timeout=5, header_table_size=0) as client:
            client.request(1, "POST", "/monitor/website", [("content-type", "application/protobuf")])
            client.request(3, "GET", "/", end_stream=True)
            self.assertEqual(client.wait_for([3])[3].statuses(), [200])
            client.send(frame(probe.HEADERS, probe.END_HEADERS | probe.END_STREAM, 1,
                              probe.hpack_fields([("x-trailer", "t")])))
            # The empty check request decodes; the check then refuses its empty url.
            self.assertEqual(client.wait_for([1])[1].statuses(), [400])
            self.assertIsNone(client.goaway)


class H2EarlyAnswers(ServiceTest):
    """Requests answered before their body has arrived share their h2c connection with others:
    the unread rest of a body is taken off the connection's flow-control window, and every
    stream still gets its own answer. Spoken in raw frames: curl 7.88 fails every transfer after
    the first on a reused h2c connection, whatever the server does."""

    # (case, request fields, body, expected answer body); every body is larger than the
    # connection's initial window, so the others only get through when the refused bodies are
    # drained.
    CASES = [
        ("declared length over the limit",
         [("content-type", "application/protobuf"), ("content-length", "300000")],
         bytes(300000), b"Payload size is bigger than 256k"),
        ("streamed past the limit without a declared length",
         [("content-type", "application/protobuf")],
         bytes(LIMIT + 50000), b"Payload size is bigger than 256k"),
        ("wrong media type", [("content-type", "text/plain"), ("content-length", "200000")],
         bytes(200000), b"Content type error"),
        ("body read to the limit, then refused by the decoder",
         [("content-type", "application/protobuf"), ("content-length", str(LIMIT))],
         probe.check_request_of_size(LIMIT - 1) + b"\x0b",
         b"ProtoBuf deserialize error: failed to decode Protobuf message: invalid wire type value: 3"),
    ]

    # How the client goes on when its answer is complete before its body: it sends the whole
    # body anyway, it resets the stream, or it ends the body short of its declared length (a
    # stream error for the server, after the answer).
    FOLLOW_UPS = {
        "sends it all": None,
        "cancels": lambda client, stream: client.reset(stream),
        "ends early": lambda client, stream: client.send(probe.frame(probe.DATA, probe.END_STREAM, stream, b"")),
    }

    def send_cases(self, client, first_stream, cases, follow_up, label):
        """Opens one stream per case from `first_stream` on, uploads their bodies side by side,
        checks every answer and returns the next free stream."""
        streams = range(first_stream, first_stream + 2 * len(cases), 2)
        for stream, (_, fields, _, _) in zip(streams, cases):
            client.request(stream, "POST", "/monitor/website", fields)
        bodies = {stream: body for stream, (_, _, body, _) in zip(streams, cases)}
        for stream in client.upload(bodies, until_answered=follow_up is not None):
            follow_up(client, stream)
        answers = client.wait_for(streams)
        for stream, (case, _, _, expected) in zip(streams, cases):
            with self.subTest(label, case=case):
                self.assertEqual(answers[stream].body, expected)
        return streams[-1] + 2

    def assert_banner_on(self, client, stream):
        client.request(stream, "GET", "/", end_stream=True)
        self.assertEqual(client.wait_for([stream])[stream].body, b"Orvalyn Location Server")

    def test_one_after_another(self):
        for label, follow_up in self.FOLLOW_UPS.items():
            with probe.H2Client() as client:
                stream = 1
                for case in self.CASES:
                    stream = self.send_cases(client, stream, [case], follow_up, label)
                self.assert_banner_on(client, stream)

    def test_side_by_side(self):
        for label, follow_up in self.FOLLOW_UPS.items():
            with probe.H2Client() as client:
                stream = self.send_cases(client, 1, self.CASES, follow_up, label)
                # The connection serves on: the same again, then a plain request.
                stream = self.send_cases(client, stream, self.CASES, follow_up, label + ", second round")
                self.assert_banner_on(client, stream)

    def test_stream_reset_while_its_check_runs(self):
        # The check's target accepts the connection and answers only after the client has
        # reset the check's stream.
        with socket.create_server(("127.0.0.1", 0)) as target, probe.H2Client() as client:
            url = f"http://127.0.0.1:{target.getsockname()[1]}/"
            client.request(1, "POST", "/monitor/website", [("content-type", "application/protobuf")])
            client.upload({1: probe.check_request(url)})
            target.settimeout(10)
            held, _ = target.accept()
            with held:
                client.reset(1)
                self.assert_banner_on(client, 3)
                held.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                self.send_cases(client, 5, self.CASES, None, "after the reset")
            self.assertIsNone(client.goaway)
        self.assert_still_serving()


class ExpectContinue(ServiceTest):
    """A client that sends "Expect: 100-continue" waits for an interim 100 before its body. The
    service sends it as soon as it will read the body; a request it refuses from the head alone
    gets only its final answer. The client here never sends a body before it is asked to."""

    BODY = probe.check_request(padding=b"x" * 2000)
    # (case, content type, declared length, the answer before the body, the final answer)
    CASES = [
        ("body read", "application/protobuf", len(BODY), 100, 200),
        ("wrong media type", "text/plain", len(BODY), 400, 400),
        ("declared length over the limit", "application/protobuf", LIMIT + 1, 413, 413),
    ]

    def test_http1(self):
        for case, content_type, length, first, final in self.CASES:
            with self.subTest(case), probe.connect(timeout=2) as sock:
                sock.sendall(f"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Type: {content_type}\r\n"
                             f"Content-Length: {length}\r\nExpect: 100-continue\r\n\r\n".encode())
                self.assertEqual(probe.read_response(sock).status, first)
                if first == 100:
                    sock.sendall(self.BODY)
                    self.assertEqual(probe.read_response(sock).status, final)
                else:
                    self.assertTrue(probe.closed_by_server(sock))

    def test_http10_is_not_sent_100(self):
        # An HTTP/1.0 client cannot know the interim answer; it sends its body at once.
        response = probe.http1("POST", "/monitor/website", "HTTP/1.0",
                               [("Content-Type", "application/protobuf"), ("Content-Length", str(len(self.BODY))),
                                ("Expect", "100-continue")], self.BODY)
        assert_reached_check(self, response)

    def test_h2c(self):
        for case, content_type, length, first, final in self.CASES:
            with self.subTest(case), probe.H2Client(timeout=2, header_table_size=0) as client:
                client.request(1, "POST", "/monitor/website",
                               [("content-type", content_type), ("content-length", str(length)),
                                ("expect", "100-continue")])
                answer = client.answers[1]
                while not answer.heads:
                    client.read_frame()
                self.assertEqual(answer.statuses(), [first])
                if first == 100:
                    client.upload({1: self.BODY})
                client.wait_for([1])
                self.assertEqual(answer.statuses(), [100, final] if first == 100 else [final])


class Startup(unittest.TestCase):
    def test_startup_lines_and_busy_port(self):
        first = probe.Sentrel(SENTREL).start()
        try:
            second = subprocess.run([SENTREL], capture_output=True, text=True, timeout=10)
        finally:
            self.assertEqual(first.stop(signal.SIGTERM), 0)
        self.assertEqual(second.returncode, 1)
        lines = second.stdout.split("\n")
        self.assertEqual(lines[0], "HTTP Client:")
        self.assertIn("libcurl/", lines[1])
        self.assertEqual(lines[2], "")
        self.assertTrue(lines[3].startswith("curl version is {\"version\": "))
        self.assertEqual(lines[4:], [""])
        self.assertRegex(second.stderr, r'^Error: \{kind: AddressInUse, code: 98, message: "[^"]+"\}\n$')

    def test_signals_stop_with_status_0(self):
        for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal_number):
                service = probe.Sentrel(SENTREL).start()
                idle = probe.connect()  # an idle keep-alive connection does not delay the stop
                self.assertEqual(service.stop(signal_number, timeout=10), 0)
                idle.close()

    def test_sigterm_lets_a_request_in_progress_finish(self):
        service = probe.Sentrel(SENTREL).start()
        body = probe.check_request()
        with probe.connect() as sock:
            sock.sendall(b"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Type: application/protobuf\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(body) + body[:3])
            time.sleep(0.2)
            service.process.send_signal(signal.SIGTERM)
            time.sleep(0.3)
            self.assertIsNone(service.process.poll())
            sock.sendall(body[3:])
            response = probe.read_response(sock)
            assert_reached_check(self, response)
            self.assertEqual(response.header("connection"), "close")
        self.assertEqual(service.stop(signal.SIGTERM), 0)
        with self.assertRaises(OSError):
            probe.connect(timeout=1)


class Timeouts(ServiceTest):
    def test_half_a_head_then_silence_gets_408(self):
        for opening in (b"GET / HT", b"", b"PRI * HTTP/2"):
            with self.subTest(opening), probe.connect(timeout=15) as sock:
                sock.sendall(opening)
                response = probe.read_response(sock)
                self.assertEqual((response.status, response.body), (408, b""))
                self.assertTrue(probe.closed_by_server(sock))

    def test_idle_keep_alive_connection_is_closed_without_an_answer(self):
        with probe.connect(timeout=15) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertEqual(probe.read_response(sock).status, 200)
            self.assertEqual(sock.recv(100), b"")

    def test_idle_h2_connection_is_closed(self):
        with probe.connect(timeout=15) as sock:
            sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
            self.assertTrue(probe.closed_by_server(sock))


class ManyConnections(ServiceTest):
    def test_500_idle_connections_do_not_hold_up_others(self):
        idle = []
        try:
            for i in range(500):
                sock = probe.connect()
                if i % 3 == 1:
                    sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")  # then stays open, idle
                elif i % 3 == 2:
                    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
                idle.append(sock)
            for version, response in on_every_protocol(lambda v: request(v, "GET", "/")):
                with self.subTest(version):
                    self.assertEqual(response.status, 200)
            for version, response in on_every_protocol(
                    lambda v: request(v, "POST", "/monitor/website", "application/protobuf", b"\x0b")):
                with self.subTest(version):
                    self.assertEqual(response.status, 400)
        finally:
            for sock in idle:
                sock.close()


class HeldChecks(ServiceTest):
    """An HTTP/1 connection while its check waits on a slow target: a client that leaves ends the
    check's transfer, and a request sent behind the check is kept and answered after it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.target = probe.TargetServer()

    @classmethod
    def tearDownClass(cls):
        cls.target.stop()
        super().tearDownClass()

    def send_check(self, sock, path):
        body = probe.check_request(self.target.http + path)
        sock.sendall(b"POST /monitor/website HTTP/1.1\r\nHost: a\r\nContent-Type: application/protobuf\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def wait_for(self, condition):
        deadline = time.monotonic() + 10
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.05)
        return condition()

    LEAVING = [
        ("closes", lambda sock: sock.close()),
        ("half-closes", lambda sock: sock.shutdown(socket.SHUT_WR)),
        ("resets", lambda sock: (sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                 b"\x01\x00\x00\x00\x00\x00\x00\x00"),
                                 sock.close())),
    ]

    def test_a_client_that_leaves_ends_the_transfer(self):
        for case, leave in self.LEAVING:
            with self.subTest(case), probe.connect() as sock:
                arrived, holding = self.target.held()
                self.send_check(sock, "/hold/30000")
                self.assertTrue(self.wait_for(lambda: self.target.held()[0] == arrived + 1))
                leave(sock)
                self.assertTrue(self.wait_for(lambda: self.target.held()[1] == holding),
                                self.target.held())
        self.assert_still_serving()

    def test_a_request_behind_a_held_check_is_answered_after_it(self):
        with probe.connect() as sock:
            arrived, _ = self.target.held()
            self.send_check(sock, "/hold/500")
            self.assertTrue(self.wait_for(lambda: self.target.held()[0] == arrived + 1))
            sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
            first, second = probe.read_response(sock), probe.read_response(sock)
        assert_reached_check(self, first)
        self.assertEqual((second.status, second.body), (200, b"Orvalyn Location Server"))


class ReadmeCommands(ServiceTest):
    """Runs the commands of README's "Trying it by hand" exactly as they stand."""

    def readme_commands(self):
        text = open(os.path.join(REPO, "README.md")).read()
        section = text.split("## Trying it by hand", 1)[1].split("\n## ", 1)[0]
        return [line for line in section.splitlines() if line.startswith("echo ")]

    def test_readme_commands(self):
        commands = self.readme_commands()
        self.assertEqual(len(commands), 2)
        for command in commands:
            with self.subTest(command):
                # Stage by stage, so that the service's answer can be seen before it is decoded.
                ask, decode = command.rsplit(" | ", 1)
                answer = subprocess.run(["bash", "-o", "pipefail", "-c", ask], cwd=REPO,
                                        capture_output=True, timeout=30)
                self.assertEqual(answer.returncode, 0, answer.stderr)
                decoded = subprocess.run(["bash", "-c", decode], cwd=REPO, input=answer.stdout,
                                         capture_output=True, timeout=30)
                self.assertEqual(decoded.returncode, 0, decoded.stderr)
                self.assertIn("status_code: 200", decoded.stdout.decode())


if __name__ == "__main__":
    SENTREL = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
