"""Website checks end to end: requests posted to the running sentrel binary over HTTP/1.1 and
h2c, transfers to the loopback target of tests/support, answers compared byte for byte.

Usage: service_test.py SENTREL_BINARY [unittest arguments]"""

import os
import signal
import sys
import threading
import unittest

SUPPORT = os.path.join(os.path.dirname(__file__), "..", "support")
sys.path.insert(0, SUPPORT)
import sentrel_probe as probe  # noqa: E402

SENTREL = None  # set from the command line


def varint(value):
    value &= (1 << 64) - 1  # negative enum values travel as ten-byte varints
    return probe.varint(value)


def encode_request(monitor_id=7, url="", version=0, method=0, headers=(), body=b"", redirect_limit=0,
                   request_timeout=0, content_limit=0):
    """The WebsiteRequest fields these tests use, in field order; zero fields are left out."""
    out = b""
    if monitor_id:
        out += b"\x08" + varint(monitor_id)
    if url:
        out += probe.length_delimited(2, url.encode())
    if version:
        out += b"\x18" + varint(version)
    if request_timeout:
        out += b"\x40" + varint(request_timeout)
    if method:
        out += b"\x58" + varint(method)
    for name, value in headers:
        out += probe.length_delimited(12, probe.length_delimited(1, name.encode()) + probe.length_delimited(2, value))
    if body:
        out += probe.length_delimited(15, body)
    if redirect_limit:
        out += b"\x80\x01" + varint(redirect_limit)
    if content_limit:
        out += b"\x88\x01" + varint(content_limit)
    return out


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def without_timings(encoded):
    """Splits a WebsiteResponse encoding at field 8 (timings, the last field the service writes):
    the bytes before it and the decoded (total_time, header_time), or None without timings."""
    at = 0
    while at < len(encoded):
        start = at
        key, at = read_varint(encoded, at)
        if key & 7 == 0:
            _, at = read_varint(encoded, at)
            continue
        length, at = read_varint(encoded, at)
        if key >> 3 == 8:
            fields, inner = {}, at
            while inner < at + length:
                k, inner = read_varint(encoded, inner)
                fields[k >> 3], inner = read_varint(encoded, inner)
            assert at + length == len(encoded), "timings are the last field"
            return encoded[:start], (fields.get(1, 0), fields.get(2, 0))
        at += length
    return encoded, None


def post(protocol, body):
    if protocol == "h2c":
        return probe.h2("POST", "/monitor/website", "application/protobuf", body)
    return probe.post_check(body, version=protocol)



class ServiceChecks(unittest.TestCase):
    cpus = None  # the CPUs sentrel may use; None: all of ours

    @classmethod
    def setUpClass(cls):
        cls.target = probe.TargetServer()
        ours = os.sched_getaffinity(0)
        if cls.cpus:
            os.sched_setaffinity(0, cls.cpus)  # inherited by sentrel, which runs a worker per CPU
        try:
            cls.service = probe.Sentrel(SENTREL).start()
        finally:
            os.sched_setaffinity(0, ours)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop(signal.SIGINT)
        cls.target.stop()


def header_entry(name, value):
    return probe.length_delimited(5, probe.length_delimited(1, name) + probe.length_delimited(2, value))


class Answers(ServiceChecks):
    def test_connection_refused_example(self):
        expected = (bytes.fromhex("08 07 12 32 08 08 12 2E") + b"ConnectFailed: failed to connect to the server")
        for protocol in ("HTTP/1.1", "h2c"):
            with self.subTest(protocol=protocol):
                response = post(protocol, encode_request(url="http://127.0.0.1:1/"))
                self.assertEqual((response.status, response.header("content-type")), (200, "application/protobuf"))
                self.assertEqual(response.body, expected)
                self.assertEqual(len(response.body), 54)

    def test_delivered_response_example(self):
        expected = (bytes.fromhex("08 07 18 03 20 C8 01 2A 19 0A 0C") + b"content-type" + bytes.fromhex("12 09")
                    + b"text/html" + bytes.fromhex("30 80 28"))
        for protocol in ("HTTP/1.1", "h2c"):
            with self.subTest(protocol=protocol):
                response = post(protocol, encode_request(url=self.target.http + "/close-delimited/5120"))
                self.assertEqual(response.status, 200)
                head, timings = without_timings(response.body)
                self.assertEqual(head, expected)
                self.assertIsNotNone(timings)
                total_time, header_time = timings
                self.assertLessEqual(header_time, total_time)

    def test_outcomes_without_times(self):
        cases = [
            ("404 outside the default range", dict(url=self.target.http + "/status/404"),
             bytes.fromhex("08 07 12 07 08 17 12 03") + b"404" + bytes.fromhex("18 03 20 94 03")
             + header_entry(b"content-length", b"10") + header_entry(b"connection", b"close")
             + bytes.fromhex("30 0A")),
            ("limit reached with more waiting",
             dict(url=self.target.http + "/close-delimited/5000", content_limit=1024),
             bytes.fromhex("08 07 12 08 08 18 12 04") + b"1024" + bytes.fromhex("18 03 20 C8 01")
             + header_entry(b"content-type", b"text/html") + bytes.fromhex("30 80 08")),
            ("unsupported scheme", dict(url="file:///etc/passwd"),
             bytes.fromhex("08 07 12 36 08 03 12 32") + b'Curl("Unsupported protocol"): Unsupported protocol'),
        ]
        for protocol in ("HTTP/1.1", "h2c"):
            for name, fields, expected in cases:
                with self.subTest(protocol=protocol, case=name):
                    response = post(protocol, encode_request(**fields))
                    self.assertEqual(response.status, 200)
                    self.assertEqual(without_timings(response.body)[0], expected)

    def test_refusals(self):
        cases = [
            (dict(url="http://x/", version=5), 400, None, b"Error parsing version: 5"),
            (dict(url="http://x/", method=-1), 400, None, b"Error parsing method: -1"),
            (dict(url=""), 400, "text/plain", b"empty string"),
            (dict(url="http://x/", headers=[("X-A", b"a\nb")]), 400, "text/plain", b"failed to parse header value"),
        ]
        for protocol in ("HTTP/1.1", "h2c"):
            for fields, status, content_type, body in cases:
                with self.subTest(protocol=protocol, fields=fields):
                    response = post(protocol, encode_request(**fields))
                    self.assertEqual((response.status, response.header("content-type"), response.body),
                                     (status, content_type, body))


class OneWorker(ServiceChecks):
    """sentrel on one CPU, so one worker serves every connection."""
    cpus = {min(os.sched_getaffinity(0))}

    def test_checks_in_flight_do_not_wait_for_each_other(self):
        # The target answers none of them until all twelve wait at once.
        request = encode_request(url=self.target.http + "/barrier/12/one-worker")
        results = [None] * 12

        def run(i):
            results[i] = post("HTTP/1.1" if i % 2 else "h2c", request)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for response in results:
            self.assertEqual(response.status, 200)
            head, _ = without_timings(response.body)
            self.assertTrue(head.startswith(bytes.fromhex("08 07 18 03 20 C8 01")), head)


class Shutdown(unittest.TestCase):
    def test_sigterm_lets_running_checks_finish(self):
        target = probe.TargetServer()
        service = probe.Sentrel(SENTREL).start()
        try:
            result = {}
            request = encode_request(url=target.http + "/sleep/1500")
            thread = threading.Thread(target=lambda: result.setdefault("response", post("HTTP/1.1", request)))
            thread.start()
            threading.Event().wait(0.5)
            status = service.stop(signal.SIGTERM)
            thread.join(30)
            self.assertEqual(status, 0)
            response = result["response"]
            self.assertEqual(response.status, 200)
            head, timings = without_timings(response.body)
            self.assertTrue(head.startswith(bytes.fromhex("08 07 18 03 20 C8 01")), head)
            self.assertGreaterEqual(timings[0], 1000)
        finally:
            if service.process.poll() is None:
                service.stop(signal.SIGINT)
            target.stop()


if __name__ == "__main__":
    SENTREL = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
