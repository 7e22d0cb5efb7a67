"""A real Prometheus server scrapes sentrel's metrics listener; after a known number of checks,
the counter read back through Prometheus' query API says that number.

Usage: prometheus_test.py SENTREL_BINARY"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import operated
from operated import Sentrel, encode_request, post_check

SENTREL = None  # set from the command line
CHECKS = 7


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Prometheus:
    """prometheus scraping one target every second, with its storage in `directory`."""

    def __init__(self, directory, target_port):
        self.port = free_port()
        config = os.path.join(directory, "prometheus.yml")
        with open(config, "w") as file:
            file.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                       "scrape_configs:\n  - job_name: sentrel\n"
                       f"    static_configs:\n      - targets: ['127.0.0.1:{target_port}']\n")
        self.output = open(os.path.join(directory, "prometheus.log"), "w+")
        self.process = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={directory}/data",
             f"--web.listen-address=127.0.0.1:{self.port}"], stdout=self.output, stderr=subprocess.STDOUT)

    def api(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=5) as response:
            return response.read().decode()

    def wait_ready(self, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            try:
                self.api("/-/ready")
                return
            except OSError:
                time.sleep(0.2)
        self.output.seek(0)
        raise RuntimeError("prometheus did not become ready:\n" + self.output.read())

    def query(self, expression):
        """The value of an instant query's one sample, or None while it has none."""
        answer = json.loads(self.api("/api/v1/query?" + urllib.parse.urlencode({"query": expression})))
        result = answer["data"]["result"]
        return float(result[0]["value"][1]) if result else None

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.output.close()


class ThroughPrometheus(unittest.TestCase):
    def test_checks_counted_are_read_back_through_the_query_api(self):
        target, target_url = operated.target_server()
        service = Sentrel(SENTREL, metrics=True).start()
        with tempfile.TemporaryDirectory() as directory:
            prometheus = Prometheus(directory, service.metrics_port)
            try:
                prometheus.wait_ready()
                expression = 'sentrel_checks_total{job="sentrel",outcome="success"}'
                self.assertEqual(self.wait_for(prometheus, expression, 0), 0)
                request = encode_request(f'url: "{target_url}/status/200"')
                for number in range(CHECKS):
                    status, _ = post_check(service.port, request, "h2c" if number % 2 else "HTTP/1.1")
                    self.assertEqual(status, 200)
                self.assertEqual(self.wait_for(prometheus, expression, CHECKS), CHECKS)
                self.assertEqual(prometheus.query('up{job="sentrel"}'), 1)
            finally:
                prometheus.stop()
                self.assertEqual(service.stop(), 0)
                operated.stop_target(target)

    def wait_for(self, prometheus, expression, wanted, seconds=20):
        """Queries until the value is `wanted` or time runs out; the last value seen."""
        deadline = time.monotonic() + seconds
        value = prometheus.query(expression)
        while value != wanted and time.monotonic() < deadline:
            time.sleep(0.25)
            value = prometheus.query(expression)
        return value


if __name__ == "__main__":
    SENTREL = sys.argv.pop(1)
    operated.require("prometheus", "curl", "protoc")
    unittest.main()
