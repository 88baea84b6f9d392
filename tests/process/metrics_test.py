#!/usr/bin/python3
"""The metrics endpoint and the reload signal, on the real executable.

    /usr/bin/python3 tests/process/metrics_test.py --relay build/vrx-relay [unittest options]

A scrape must pass `promtool check metrics` and show what the test did to the relay: nodes,
bytes, refused handshakes, disconnects, requests, TLS failures. SIGHUP must take a new token and
certificate for new requests and connections, keep open connections as they are, and keep the
old value of a file that cannot be used, saying why and counting it.
"""

import argparse
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_relay import LiveRelay, wait_until  # noqa: E402

RELAY = None
PROMTOOL = "/usr/bin/promtool"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse(text):
    """{(name, ((label, value), ...)): value} of every sample."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        if match is None:
            raise AssertionError(f"not a sample line: {line!r}")
        name, labels, value = match.groups()
        key = (name, tuple(sorted(LABEL.findall(labels or ""))))
        samples[key] = float(value)
    return samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


def wait_authenticated(relay, node_id):
    pattern = re.escape(f"relay: node {node_id.decode()} authenticated")
    if relay.wait_for_log(pattern) is None:
        raise AssertionError(f"{node_id!r} never reached its data phase:\n" + relay.log_text())


def peer_certificate(port):
    """The DER certificate a new TLS connection to `port` is shown."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw) as tls:
            return tls.getpeercert(binary_form=True)


def make_key_pair(directory, days):
    """A new self-signed P-384 pair, valid `days` days; returns (cert PEM, key PEM)."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384",
         "-nodes", "-subj", "/CN=rotated", "-days", str(days), "-keyout", key, "-out", cert],
        check=True, capture_output=True)
    with open(cert, "rb") as c, open(key, "rb") as k:
        return c.read(), k.read()


def replace(path, content):
    """Puts `content` at `path` by rename, as an operator's rotation should."""
    fresh = path + ".new"
    with open(fresh, "wb") as f:
        f.write(content)
    os.chmod(fresh, 0o600)
    os.replace(fresh, path)


class MetricsTest(unittest.TestCase):
    def scrape(self, relay, **headers):
        answer = relay.request("GET", "/api/v1/relay/metrics", headers)
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.content_type, CONTENT_TYPE)
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=answer.body,
                                 capture_output=True)
        self.assertEqual(checked.returncode, 0,
                         checked.stdout.decode() + checked.stderr.decode())
        return parse(answer.text())

    def test_a_scrape_shows_what_happened(self):
        with LiveRelay(RELAY) as relay:
            started = time.time()
            nodes = [relay.connect_node(node_id) for node_id in (b"aaaa0001", b"bbbb0002",
                                                                   b"cccc0003")]
            for node in nodes:
                wait_authenticated(relay, node.node_id)
            nodes[0].send(b"x" * 1000)
            self.assertTrue(wait_until(
                lambda: relay.get_json("/api/v1/relay/stats")["total_bytes_recv"] == 1000))

            # Refused handshakes: a duplicate ID, and fewer than 8 bytes.
            for handshake, log in ((b"aaaa0001", "relay: cannot add node aaaa0001"),
                                   (b"abc", "relay: handshake too short")):
                with socket.create_connection(("127.0.0.1", relay.mesh_port)) as refused:
                    refused.sendall(handshake)
                    self.assertIsNotNone(relay.wait_for_log(re.escape(log)), relay.log_text())
            nodes[2].close()
            self.assertIsNotNone(relay.wait_for_log("relay: node cccc0003 disconnected"))
            # Not TLS at all.
            with socket.create_connection(("127.0.0.1", relay.api_port)) as plain:
                plain.sendall(b"GET / HTTP/1.1\r\n\r\n")
                self.assertIsNotNone(relay.wait_for_log("api: TLS handshake error"))

            statuses = [relay.request("GET", "/api/v1/relay/status").status for _ in range(3)]
            statuses.append(relay.request("GET", "/api/v1/relay/stats", token=False).status)
            statuses.append(relay.request("GET", "/nowhere").status)
            statuses.append(relay.request("POST", "/api/v1/relay/metrics",
                                          {"X-VRX-Role": "viewer"}).status)
            self.assertEqual(statuses, [200, 200, 200, 401, 404, 403])
            stats = relay.get_json("/api/v1/relay/stats")

            samples = self.scrape(relay, **{"X-VRX-Role": "viewer"})
            engine = re.search(r"Mesh I/O engine: (io_uring|epoll)", relay.log_text())
            self.assertIsNotNone(engine, relay.log_text())
            cases = [
                ("vrx_relay_build_info", {"version": "0.1.0"}, 1),
                ("vrx_relay_mesh_engine_info", {"engine": engine.group(1)}, 1),
                ("vrx_relay_log_lines_dropped_total", {}, 0),
                ("vrx_relay_connected_nodes", {}, 2),
                ("vrx_relay_max_nodes", {}, 500),
                ("vrx_relay_mesh_segments", {}, 1),
                ("vrx_relay_received_bytes_total", {}, 1000),
                ("vrx_relay_received_frames_total", {}, stats["total_frames_recv"]),
                # The 1000 bytes went to the two other nodes.
                ("vrx_relay_credited_bytes_total", {}, 2000),
                ("vrx_relay_credited_frames_total", {}, stats["total_frames_sent"]),
                ("vrx_relay_handshakes_total", {"outcome": "registered"}, 3),
                ("vrx_relay_handshakes_total", {"outcome": "duplicate_id"}, 1),
                ("vrx_relay_handshakes_total", {"outcome": "too_short"}, 1),
                ("vrx_relay_handshakes_total", {"outcome": "full"}, 0),
                ("vrx_relay_handshakes_total", {"outcome": "timed_out"}, 0),
                ("vrx_relay_disconnects_total", {"cause": "end_of_stream"}, 1),
                ("vrx_relay_disconnects_total", {"cause": "stale"}, 0),
                ("vrx_relay_accept_errors_total", {"listener": "mesh"}, 0),
                ("vrx_relay_accept_errors_total", {"listener": "api"}, 0),
                ("vrx_relay_api_connections_refused_total", {}, 0),
                ("vrx_relay_api_held_answer_bytes", {}, 0),
                ("vrx_relay_tls_handshake_failures_total", {}, 1),
                ("vrx_relay_api_requests_total",
                 {"route": "/api/v1/relay/status", "code": "200"}, 3),
                ("vrx_relay_api_requests_total",
                 {"route": "/api/v1/relay/stats", "code": "401"}, 1),
                ("vrx_relay_api_requests_total", {"route": "unmatched", "code": "404"}, 1),
                ("vrx_relay_api_requests_total",
                 {"route": "/api/v1/relay/metrics", "code": "403"}, 1),
                ("vrx_relay_api_request_duration_seconds_count",
                 {"route": "/api/v1/relay/status"}, 3),
                ("vrx_relay_api_request_duration_seconds_bucket",
                 {"route": "/api/v1/relay/status", "le": "+Inf"}, 3),
                ("vrx_relay_reloads_total", {}, 0),
            ]
            for name, labels, expected in cases:
                with self.subTest(name=name, labels=labels):
                    self.assertEqual(value(samples, name, **labels), expected)

            # Figures the test does not set, within what they can be.
            start = value(samples, "vrx_relay_start_time_seconds")
            self.assertLessEqual(abs(start - started), 30)
            expiry = value(samples, "vrx_relay_tls_certificate_expiry_timestamp_seconds")
            self.assertGreater(expiry, time.time() + 364 * 86400)
            self.assertGreater(value(samples, "vrx_relay_process_resident_memory_bytes"), 1 << 20)
            self.assertGreater(value(samples, "vrx_relay_process_cpu_seconds_total"), 0)
            fds = value(samples, "vrx_relay_process_open_fds")
            self.assertGreaterEqual(fds, 4)  # two listeners and two nodes at least
            self.assertGreater(value(samples, "vrx_relay_process_max_fds"), fds)
            # Only fixed texts become label values: no node ID shows anywhere.
            labels = {v for (_, pairs) in samples for (_, v) in pairs}
            self.assertFalse({"aaaa0001", "bbbb0002", "cccc0003"} & labels)

            # The scrape itself is counted once it has been answered.
            again = self.scrape(relay)
            self.assertEqual(value(again, "vrx_relay_api_requests_total",
                                   route="/api/v1/relay/metrics", code="200"), 1)

    def test_sighup_reloads_the_token_and_the_certificate(self):
        with LiveRelay(RELAY) as relay, tempfile.TemporaryDirectory() as scratch:
            token_file = os.path.join(relay.data_dir, "api-token")
            cert_file = os.path.join(relay.data_dir, "tls-cert.pem")
            key_file = os.path.join(relay.data_dir, "tls-key.pem")
            node = relay.connect_node(b"stays001")
            wait_authenticated(relay, node.node_id)
            first_cert = peer_certificate(relay.api_port)
            self.assertEqual(relay.request("GET", "/api/v1/relay/status").status, 200)
            reloads = 0

            def reload(expected_summary):
                nonlocal reloads
                before = len(relay.log_lines())
                relay.send_signal(signal.SIGHUP)
                reloads += 1
                self.assertTrue(wait_until(lambda: any(
                    "Reloaded: " in l for l in relay.log_lines()[before:])), relay.log_text())
                summary = [l for l in relay.log_lines()[before:] if "Reloaded: " in l]
                self.assertTrue(summary[0].endswith("Reloaded: " + expected_summary), summary)
                return relay.log_lines()[before:]

            # A new token: the old one is refused from the next request on.
            old_token = relay.token
            new_token = "f" * 40
            replace(token_file, new_token.encode())
            reload("API token and TLS certificate")
            self.assertEqual(relay.request("GET", "/api/v1/relay/status").status, 401)
            relay.token = new_token
            self.assertEqual(relay.request("GET", "/api/v1/relay/status").status, 200)

            # Unusable token files keep the token in use, each with a line that says why.
            for name, act, why in (
                    ("short", lambda: replace(token_file, b"short"),
                     "is 5 bytes long, shorter than 32"),
                    ("missing", lambda: os.remove(token_file), "No such file or directory")):
                with self.subTest(token_file=name):
                    act()
                    lines = reload("TLS certificate (API token kept)")
                    self.assertTrue(any("api: reload kept the API token: " in l and why in l
                                        for l in lines), lines)
                    self.assertFalse(any(old_token in l or new_token in l for l in lines))
                    self.assertEqual(relay.request("GET", "/api/v1/relay/status").status, 200)
            replace(token_file, new_token.encode())

            # A new certificate: new connections get it, the open one keeps its own.
            kept = relay._connection(10)  # the kept-alive API connection, opened before
            kept_cert = kept.sock.getpeercert(binary_form=True)
            self.assertEqual(kept_cert, first_cert)
            cert_pem, key_pem = make_key_pair(scratch, 30)
            replace(key_file, key_pem)
            replace(cert_file, cert_pem)
            reload("API token and TLS certificate")
            rotated = peer_certificate(relay.api_port)
            self.assertNotEqual(rotated, first_cert)
            self.assertEqual(relay.request("GET", "/api/v1/relay/status").status, 200)
            self.assertIs(relay._connection(10), kept)
            self.assertEqual(kept.sock.getpeercert(binary_form=True), first_cert)
            samples = self.scrape(relay)
            expiry = value(samples, "vrx_relay_tls_certificate_expiry_timestamp_seconds")
            self.assertLessEqual(abs(expiry - (time.time() + 30 * 86400)), 3600)

            # A key that does not load, or does not match, keeps the pair in use.
            other_cert, _ = make_key_pair(scratch, 10)
            for name, act, why in (
                    ("garbage_key", lambda: replace(key_file, b"not a key\n"), "load key"),
                    ("key_of_another_cert", lambda: (replace(key_file, key_pem),
                                                     replace(cert_file, other_cert)),
                     "key values mismatch")):
                with self.subTest(pair=name):
                    act()
                    lines = reload("API token (TLS certificate kept)")
                    self.assertTrue(any("api: reload kept the TLS certificate: " in l and why in l
                                        for l in lines), lines)
                    self.assertEqual(peer_certificate(relay.api_port), rotated)

            samples = self.scrape(relay)
            for name, labels, expected in (
                    ("vrx_relay_reloads_total", {}, reloads),
                    ("vrx_relay_reload_failures_total", {"file": "api_token"}, 2),
                    ("vrx_relay_reload_failures_total", {"file": "tls_certificate"}, 2),
                    ("vrx_relay_connected_nodes", {}, 1)):
                with self.subTest(name=name, labels=labels):
                    self.assertEqual(value(samples, name, **labels), expected)
            # The mesh side never noticed.
            self.assertNotIn("relay: node stays001 disconnected", relay.log_text())


def main():
    global RELAY
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", required=True)
    args, rest = parser.parse_known_args()
    RELAY = os.path.abspath(args.relay)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
