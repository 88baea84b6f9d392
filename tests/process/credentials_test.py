#!/usr/bin/python3
"""Role credentials on the real executable.

    /usr/bin/python3 tests/process/credentials_test.py --relay build/vrx-relay [unittest options]

`--make-credential ROLE` writes a new credential to the data directory (mode 0600) and prints
it; a running relay takes a new, changed or removed credential file at SIGHUP, as it takes the
token. A viewer credential reads every endpoint and changes nothing, whatever role its request
names; the log never holds a credential.
"""

import argparse
import os
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_relay import LiveRelay, wait_until  # noqa: E402

RELAY = None
READS = ("/api/v1/relay/status", "/api/v1/relay/nodes", "/api/v1/relay/nodes/a1b2c3d4",
         "/api/v1/relay/stats", "/api/v1/relay/segments", "/api/v1/relay/metrics")


def make_credential(data_dir, role):
    return subprocess.run([RELAY, "--make-credential", role, "--data-dir", data_dir],
                          capture_output=True, text=True, timeout=30)


def replace(path, content):
    fresh = path + ".new"
    with open(fresh, "wb") as f:
        f.write(content)
    os.chmod(fresh, 0o600)
    os.replace(fresh, path)


class CredentialsTest(unittest.TestCase):
    def test_make_credential(self):
        with LiveRelay(RELAY) as relay:
            made = make_credential(relay.data_dir, "viewer")
            self.assertEqual(made.returncode, 0, made.stderr)
            self.assertRegex(made.stdout, r"^[0-9a-f]{64}\n$")
            path = os.path.join(relay.data_dir, "viewer-token")
            with open(path, encoding="ascii") as f:
                self.assertEqual(f.read(), made.stdout.strip())
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            again = make_credential(relay.data_dir, "viewer")
            self.assertNotEqual(again.stdout, made.stdout)  # a new one each time
        for role in ("admin", "root", ""):
            with self.subTest(role=role):
                refused = make_credential("/nonexistent", role)
                self.assertEqual(refused.returncode, 2)
                self.assertEqual(refused.stdout, "")

    def test_a_viewer_credential_through_reloads(self):
        with LiveRelay(RELAY) as relay:
            node = relay.connect_node(b"a1b2c3d4")
            self.assertTrue(wait_until(
                lambda: relay.get_json("/api/v1/relay/stats")["connected_nodes"] == 1))

            def reload(expected):
                before = len(relay.log_lines())
                relay.send_signal(signal.SIGHUP)
                self.assertTrue(wait_until(lambda: any(
                    l.endswith("Role credentials: " + expected)
                    for l in relay.log_lines()[before:])), relay.log_text())

            def status(method, path, credential, role=None):
                headers = {"X-VRX-Role": role} if role else {}
                return relay.request(method, path, headers, token=f"Bearer {credential}").status

            viewer = make_credential(relay.data_dir, "viewer").stdout.strip()
            self.assertEqual(status("GET", READS[0], viewer), 401)  # not before the reload
            reload("viewer")
            for role in (None, "admin", "operator"):
                for path in READS:
                    with self.subTest(path=path, role=role):
                        self.assertEqual(status("GET", path, viewer, role), 200)
                with self.subTest(writes=role):
                    self.assertEqual(status("POST", READS[0], viewer, role), 403)
                    self.assertEqual(status("DELETE", READS[2], viewer, role), 403)
                    self.assertEqual(status("PUT", "/api/v1/admin/drain", viewer, role), 403)

            # A changed file takes effect at the reload, as the token's does.
            changed = "c" * 48
            replace(os.path.join(relay.data_dir, "viewer-token"), changed.encode())
            reload("viewer")
            self.assertEqual(status("GET", READS[0], viewer), 401)
            self.assertEqual(status("GET", READS[0], changed), 200)
            # A short file keeps the one in use, with a line that says why.
            replace(os.path.join(relay.data_dir, "viewer-token"), b"short")
            reload("viewer")
            self.assertTrue(any("api: reload kept the viewer credential: " in l
                                for l in relay.log_lines()), relay.log_text())
            self.assertEqual(status("GET", READS[0], changed), 200)
            os.remove(os.path.join(relay.data_dir, "viewer-token"))
            reload("none")
            self.assertEqual(status("GET", READS[0], changed), 401)
            # The token keeps every rule.
            self.assertEqual(relay.request("DELETE", READS[2]).status, 200)
            self.assertTrue(wait_until(lambda: node.sock.recv(1) == b""))
            log = relay.log_text()
            for secret in (viewer, changed):
                self.assertNotIn(secret, log)


def main():
    global RELAY
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--relay", required=True)
    args, rest = parser.parse_known_args()
    RELAY = os.path.abspath(args.relay)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
