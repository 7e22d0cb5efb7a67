"""Three sentrel instances behind HAProxy, with the configuration that README.md shows, in a
private network namespace (so that the README's ports are free whatever runs on this machine).
Checks are posted through HAProxy over HTTP/1.1 and h2c; while they are in flight one instance
gets SIGTERM. Every check must be answered 200 with a WebsiteResponse that decodes, each instance
must have served checks before the drain, and HAProxy must mark the drained one down.

Usage: haproxy_test.py SENTREL_BINARY"""

import csv
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import operated
from operated import Sentrel, encode_request, decode_response, post_check

SENTREL = None  # set from the command line
FRONT_PORT = 9091
INSTANCES = {"sentrel-1": 9092, "sentrel-2": 9093, "sentrel-3": 9094}
DRAINED = "sentrel-2"


def readme_haproxy_config():
    """The haproxy.cfg block of README.md: the first code block after the line naming it."""
    with open(os.path.join(operated.REPO, "README.md")) as readme:
        text = readme.read()
    match = re.search(r"in haproxy\.cfg[^\n]*\n\n```\n(.*?)```", text, re.S)
    if not match:
        raise AssertionError("README.md shows no haproxy.cfg block")
    return match.group(1)


def enter_network_namespace():
    """Runs this script again in a network namespace of its own, with loopback up. Skips when
    the machine does not allow one."""
    if os.environ.get("SENTREL_TEST_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    operated.require("unshare", "ip")
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    probe = subprocess.run(unshare + ["ip", "link", "set", "lo", "up"], capture_output=True)
    if probe.returncode != 0:
        operated.skip("no private network namespace here: " + probe.stderr.decode().strip())
    os.environ["SENTREL_TEST_NETNS"] = "1"
    os.execvp(unshare[0], unshare + [sys.executable, os.path.abspath(__file__), SENTREL])


class HAProxy:
    """haproxy in the foreground with the README's configuration and an admin socket."""

    def __init__(self, directory):
        self.socket_path = os.path.join(directory, "haproxy.sock")
        config = os.path.join(directory, "haproxy.cfg")
        with open(config, "w") as file:
            file.write(f"global\n    stats socket {self.socket_path} mode 600 level admin\n\n")
            file.write(readme_haproxy_config())
        self.output = open(os.path.join(directory, "haproxy.log"), "w+")
        self.process = subprocess.Popen(["haproxy", "-db", "-f", config], stdout=self.output,
                                        stderr=subprocess.STDOUT)

    def server_states(self):
        """{server name: status} of the backend, e.g. {'sentrel-1': 'UP'}."""
        with socket.socket(socket.AF_UNIX) as admin:
            admin.connect(self.socket_path)
            admin.sendall(b"show stat\n")
            data = b""
            while chunk := admin.recv(65536):
                data += chunk
        rows = csv.DictReader(data.decode().lstrip("# ").splitlines())
        return {row["svname"]: row["status"] for row in rows if row["pxname"] == "sentrel"}

    def wait_for(self, condition, seconds):
        """Polls the servers' states until `condition(states)` holds; the last states seen."""
        deadline = time.monotonic() + seconds
        states = {}
        while time.monotonic() < deadline:
            try:
                states = self.server_states()
                if condition(states):
                    break
            except OSError:
                pass  # the socket is not there yet
            time.sleep(0.1)
        return states

    def log(self):
        self.output.seek(0)
        return self.output.read()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.output.close()


class BehindHAProxy(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.target, self.target_url = operated.target_server()
        self.instances = {name: Sentrel(SENTREL, listen=f"127.0.0.1:{port}", metrics=True).start()
                          for name, port in INSTANCES.items()}
        self.haproxy = HAProxy(self.directory.name)
        states = self.haproxy.wait_for(lambda s: len(s) == 4 and all(
            s[name].startswith("UP") for name in INSTANCES), 15)
        self.assertTrue(all(states.get(name, "").startswith("UP") for name in INSTANCES),
                        f"{states}\n{self.haproxy.log()}")

    def tearDown(self):
        self.haproxy.stop()
        statuses = {name: instance.stop() for name, instance in self.instances.items()}
        operated.stop_target(self.target)
        self.directory.cleanup()
        self.assertEqual(statuses, {name: 0 for name in INSTANCES})  # no crash, no sanitizer report

    def post_in_background(self, url, protocols):
        """Posts one check of `url` through HAProxy per protocol, each on a thread of its own;
        the threads and the list of (protocol, status, body) that they fill."""
        request = encode_request(f'url: "{url}"')
        answers = []

        def post(protocol):
            status, body = post_check(FRONT_PORT, request, protocol, timeout=60)
            answers.append((protocol, status, body))

        threads = [threading.Thread(target=post, args=(protocol,)) for protocol in protocols]
        for thread in threads:
            thread.start()
        return threads, answers

    def in_flight(self, name):
        return self.instances[name].scrape()["sentrel_checks_in_flight"]

    def test_a_drained_instance_loses_no_check(self):
        held = ["HTTP/1.1", "h2c"] * 9
        held_threads, held_answers = self.post_in_background(self.target_url + "/hold/3000", held)
        # Each instance holds checks before the drain.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not all(self.in_flight(name) > 0 for name in INSTANCES):
            time.sleep(0.05)
        holding = {name: self.in_flight(name) for name in INSTANCES}
        self.assertTrue(all(count > 0 for count in holding.values()), holding)

        self.instances[DRAINED].process.send_signal(signal.SIGTERM)
        # Posted while the drained instance finishes its checks, and after it has gone.
        fast = ["HTTP/1.1", "h2c"] * 6
        fast_threads, fast_answers = self.post_in_background(self.target_url + "/status/200", fast)
        self.assertEqual(self.instances[DRAINED].process.wait(timeout=40), 0)
        late_threads, late_answers = self.post_in_background(self.target_url + "/status/200", fast)
        for thread in held_threads + fast_threads + late_threads:
            thread.join(timeout=60)

        answers = held_answers + fast_answers + late_answers
        self.assertEqual(len(answers), len(held) + 2 * len(fast))  # nothing lost
        for protocol, status, body in answers:
            self.assertEqual(status, 200, f"{protocol}: {body[:200]}")
            decoded = decode_response(body)
            self.assertNotIn("errors", decoded, decoded)  # the target answered every check
        states = self.haproxy.wait_for(lambda s: s.get(DRAINED, "").startswith("DOWN"), 10)
        self.assertTrue(states.get(DRAINED, "").startswith("DOWN"), states)
        self.assertTrue(all(states[name].startswith("UP") for name in INSTANCES if name != DRAINED), states)


if __name__ == "__main__":
    SENTREL = sys.argv.pop(1)
    operated.require("haproxy", "curl", "protoc")
    enter_network_namespace()
    unittest.main()
