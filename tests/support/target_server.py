#!/usr/bin/env python3
"""A website to check, on loopback, whose behaviour is chosen by the request path.

Starts an HTTP listener and an HTTPS listener (a self-signed certificate for the name
"mismatch.invalid", made with the openssl CLI at start, so it fits no loopback name), both on
free ports of 127.0.0.1, prints "http=PORT https=PORT" on one line and serves until stdin closes
or the process is ended. Every response closes its connection, except those of /keep-alive.

Paths:
  /status/N                 status N, body "status N"
  /headers                  Date, Set-Cookie a, Server, Set-Cookie b, and X-Raw with bytes C3 A9 FF
  /bytes/N                  N body bytes with Content-Length
  /close-delimited/N        only Content-Type: text/html, then N body bytes ended by the close
  /chunked/N                N body bytes in chunks of at most 1000
  /split/N/M                Content-Length N; M bytes, a pause of 0.5 s, then the rest
  /drip/N/MS                Content-Length N; one byte every MS milliseconds
  /drop/N/M                 Content-Length N; M bytes, then the connection closes
  /sleep/MS                 waits MS milliseconds before answering 200
  /malformed/no-colon       a head line without a colon (libcurl itself refuses it)
  /malformed/bad-name       a head field whose name is not a token ("X Bad Name: 1")
  /status-line/TEXT         the status line TEXT (percent-decoded), then an empty body
  /redirect/N               302 to /redirect/N-1; /redirect/0 answers 200
  /redirect-to/URL          302 to URL (percent-decoded)
  /gzip                     a gzip-encoded body of 2000 bytes when the request accepts gzip
  /bad-gzip                 Content-Encoding gzip with a body that is not gzip
  /barrier/N/KEY            answers once N requests with this KEY wait at once (504 after 20 s)
  /hold/MS                  answers 200 "held" after MS milliseconds unless the client closes
                            its connection first
  /held                     "arrived=N holding=M": /hold requests received so far, and those
                            whose client still waits
  /keep-alive/MS            200 "kept"; the connection stays open for further requests and
                            closes once idle for MS milliseconds
  /echo                     the request back: X-Method, one X-Header per request header line
                            as received, X-Body-Length, and the request body as body
A HEAD request gets the head of the path's answer and no body; 204 and 304 have no body.
"""
import gzip
import os
import resource
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found", 404: "Not Found",
           500: "Internal Server Error", 504: "Gateway Timeout"}

barriers = {}
barriers_lock = threading.Condition()
holds = {"arrived": 0, "holding": 0}
holds_lock = threading.Lock()


def read_request(stream):
    """Reads one request: (method, path, raw header lines, body), or None at end of stream."""
    request_line = stream.readline(65536)
    if not request_line:
        return None
    method, target, _ = request_line.decode("latin-1").split(" ", 2)
    lines, length, chunked = [], 0, False
    while True:
        line = stream.readline(65536)
        if line in (b"\r\n", b"\n", b""):
            break
        lines.append(line.rstrip(b"\r\n"))
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value.strip())
        elif name == b"transfer-encoding" and b"chunked" in value.lower():
            chunked = True
    if chunked:
        body = b""
        while True:
            size = int(stream.readline().split(b";")[0], 16)
            if size == 0:
                stream.readline()
                break
            body += stream.read(size)
            stream.readline()
    else:
        body = stream.read(length) if length else b""
    return method, target, lines, body


class Answer:
    def __init__(self, status=200, headers=None, body=b"", status_line=None):
        self.status, self.headers, self.body, self.status_line = status, headers or [], body, status_line


def head_bytes(answer, body_length_header=True, keep_alive=False):
    line = answer.status_line or "HTTP/1.1 %d %s" % (answer.status, REASONS.get(answer.status, "Status"))
    out = line.encode("latin-1") + b"\r\n"
    for name, value in answer.headers:
        out += name.encode("latin-1") + b": " + (value if isinstance(value, bytes) else value.encode()) + b"\r\n"
    if body_length_header and not any(n.lower() in ("content-length", "transfer-encoding") for n, _ in answer.headers):
        out += b"Content-Length: %d\r\n" % len(answer.body)
    return out + (b"\r\n" if keep_alive else b"Connection: close\r\n\r\n")


def wait_at_barrier(count, key):
    with barriers_lock:
        barriers[key] = barriers.get(key, 0) + 1
        barriers_lock.notify_all()
        released = barriers_lock.wait_for(lambda: barriers[key] >= count, timeout=20)
    return Answer(200 if released else 504, body=b"released" if released else b"timed out")


def readable_within(connection, milliseconds):
    """True when the client sends more, or closes, within the time."""
    poller = select.poll()  # descriptors may be past select()'s limit
    poller.register(connection, select.POLLIN)
    return bool(poller.poll(milliseconds))


def hold(connection, milliseconds):
    """Waits until the client closes (or sends more) or the time is up; answers in the latter case."""
    with holds_lock:
        holds["arrived"] += 1
        holds["holding"] += 1
    try:
        return None if readable_within(connection, milliseconds) else Answer(body=b"held")
    finally:
        with holds_lock:
            holds["holding"] -= 1


def simple_answer(method, path, lines, body):
    """The answer of every path that is sent in one piece."""
    parts = path.split("/")[1:]
    if parts[0] == "status":
        status = int(parts[1])
        return Answer(status, body=b"" if status in (204, 304) else b"status %d" % status)
    if parts[0] == "headers":
        return Answer(headers=[("Date", "Mon, 01 Jan 2024 00:00:00 GMT"), ("Set-Cookie", "a"),
                               ("Server", "target"), ("Set-Cookie", "b"), ("X-Raw", b"\xc3\xa9\xff")],
                      body=b"headers")
    if parts[0] == "bytes":
        return Answer(body=b"x" * int(parts[1]))
    if parts[0] == "sleep":
        time.sleep(int(parts[1]) / 1000)
        return Answer(body=b"slept")
    if parts[0] == "malformed":
        line = {"no-colon": "this line has no colon", "bad-name": "X Bad Name: 1"}[parts[1]]
        return Answer(headers=[("X-Good", "yes")], status_line="HTTP/1.1 200 OK\r\n" + line)
    if parts[0] == "status-line":
        return Answer(status_line=urllib.parse.unquote("/".join(parts[1:])), body=b"")
    if parts[0] == "redirect":
        left = int(parts[1])
        if left == 0:
            return Answer(body=b"arrived")
        return Answer(302, headers=[("Location", "/redirect/%d" % (left - 1))], body=b"moved")
    if parts[0] == "redirect-to":
        return Answer(302, headers=[("Location", urllib.parse.unquote("/".join(parts[1:])))], body=b"moved")
    if parts[0] == "gzip":
        accepted = any(l.lower().startswith(b"accept-encoding:") and b"gzip" in l.lower() for l in lines)
        plain = b"g" * 2000
        if accepted:
            return Answer(headers=[("Content-Encoding", "gzip")], body=gzip.compress(plain))
        return Answer(body=plain)
    if parts[0] == "bad-gzip":
        return Answer(headers=[("Content-Encoding", "gzip")], body=b"this is not gzip at all")
    if parts[0] == "barrier":
        return wait_at_barrier(int(parts[1]), parts[2])
    if parts[0] == "held":
        with holds_lock:
            return Answer(body=b"arrived=%d holding=%d" % (holds["arrived"], holds["holding"]))
    if parts[0] == "echo":
        headers = [("X-Method", method)] + [("X-Header", l) for l in lines]
        headers.append(("X-Body-Length", str(len(body))))
        return Answer(headers=headers, body=body)
    return Answer(404, body=b"no such behaviour")


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            while self.serve_one():
                pass
        except (ConnectionError, ssl.SSLError, OSError):
            pass

    def serve_one(self):
        """Answers one request; true when the connection stays open for another."""
        request = read_request(self.rfile)
        if request is None:
            return
        method, target, lines, body = request
        path = urllib.parse.urlsplit(target).path
        parts = path.split("/")[1:]
        out = self.wfile
        if parts[0] in ("split", "drip", "drop"):
            total, first = int(parts[1]), int(parts[2])
            out.write(head_bytes(Answer(headers=[("Content-Length", str(total))])))
            if method == "HEAD":
                return
            if parts[0] == "split":
                out.write(b"s" * first)
                out.flush()
                time.sleep(0.5)
                out.write(b"s" * (total - first))
            elif parts[0] == "drip":
                for _ in range(total):
                    out.write(b"d")
                    out.flush()
                    time.sleep(first / 1000)
            else:
                out.write(b"p" * first)
            out.flush()
            return
        if parts[0] == "keep-alive":
            # The connection stays open for the next request, and is closed once it has been idle
            # for the given milliseconds.
            out.write(head_bytes(Answer(body=b"kept"), keep_alive=True) + b"kept")
            out.flush()
            return readable_within(self.connection, int(parts[1]))
        if parts[0] == "close-delimited":
            out.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n")
            if method != "HEAD":
                out.write(b"h" * int(parts[1]))
            out.flush()
            return
        if parts[0] == "chunked":
            out.write(head_bytes(Answer(headers=[("Transfer-Encoding", "chunked")])))
            if method != "HEAD":
                left = int(parts[1])
                while left > 0:
                    n = min(left, 1000)
                    out.write(b"%x\r\n" % n + b"c" * n + b"\r\n")
                    left -= n
                out.write(b"0\r\n\r\n")
            out.flush()
            return
        if parts[0] == "hold":
            answer = hold(self.connection, int(parts[1]))
            if answer is None:
                return
        else:
            answer = simple_answer(method, path, lines, body)
        out.write(head_bytes(answer))
        if method != "HEAD":
            out.write(answer.body)
        out.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024


class TlsServer(Server):
    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def get_request(self):
        sock, address = super().get_request()
        sock.settimeout(10)
        # The handshake happens on the first read, in the connection's own thread.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address


def self_signed_context(directory):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=mismatch.invalid"], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def main():
    # Tests hold a thousand transfers open at once.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    with tempfile.TemporaryDirectory() as directory:
        http = Server(("127.0.0.1", 0), Handler)
        https = TlsServer(("127.0.0.1", 0), Handler, self_signed_context(directory))
        for server in (http, https):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        print("http=%d https=%d" % (http.server_address[1], https.server_address[1]), flush=True)
        sys.stdin.read()  # serve until the parent closes our stdin or ends us


if __name__ == "__main__":
    main()
