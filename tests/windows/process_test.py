#!/usr/bin/python3
"""The Windows build of the relay, run under wine and driven from the Linux side.

Every test gets a wine prefix of its own, so the relay sees a fresh Windows profile
(%USERPROFILE% is <prefix>/drive_c/users/<user>), and talks to it the way operators and nodes
do: real TLS from a Linux client on 8444, nodes as Linux sockets on 5355, SIGINT as Ctrl+C.

    /usr/bin/python3 tests/windows/process_test.py --exe build/windows/vrx-relay.exe \
        --wine-run scripts/wine-run [unittest options]

Standard library only: this runs where nothing but Debian's python3 is installed.
"""

import argparse
import ctypes
import datetime
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
MESH_PORT = 5355
API_PORT = 8444

EXE = None
WINE_RUN = None

# A zone half an hour off whole hours and without daylight saving time: a wrong sign or a lost
# minute part in the relay's own local time conversion shows in every log line, on any date.
TZ = "VRX-5:30"
TZ_OFFSET = datetime.timedelta(hours=5, minutes=30)

# Making a prefix runs wineboot: tens of seconds, more on a loaded machine.
PREFIX_TIMEOUT = 180
START_TIMEOUT = 60
# The relay gives its stop 10 s; wine adds a little on top of that.
STOP_TIMEOUT = 30

LOG_LINE = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) [^ :]+\.cpp:\d+: (.*)$")
# What wine itself writes to the process's standard error whatever WINEDEBUG says, e.g. when a
# thread of a process that is being torn down loses its wineserver ("wine client error:13c: ").
# Those lines are the emulator's, not the relay's log.
WINE_LINE = re.compile(r"^wine(?: client error:[0-9a-f]+)?: ")
READY = "api: relay API listening on 0.0.0.0:8444 (TLS)"
# The relay's own line after the fixed ones: the page's address, by the host the certificate names.
STATUS_PAGE = "Status page: https://127.0.0.1:8444/ui/"
# The last line of a start that succeeded: the PID file, once the API listens.
STARTED = re.compile(r"PID file .*\\vrx-relay\.pid written \(PID [0-9]+\)")

# DER encodings of the OIDs id-ecPublicKey and secp384r1, as they appear in the key's algorithm.
OID_EC_PUBLIC_KEY = bytes.fromhex("06072a8648ce3d0201")
OID_SECP384R1 = bytes.fromhex("06052b81040022")

PR_SET_PDEATHSIG = 1


def die_with_parent():
    # Runs in the child before exec: a test runner killed outright must not leave a relay holding
    # the fixed ports for the next run. Only for children of the main thread, which outlives them.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def linger_off(sock):
    # Closing with a reset leaves no TIME_WAIT behind on either end, so that a later test can
    # take the fixed ports with a plain listener.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def port_listened_on(port):
    """Whether some socket listens on the port. TIME_WAIT leftovers do not count."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("0.0.0.0", port))
        return False
    except OSError:
        return True
    finally:
        probe.close()


def wait_ports_free(test, timeout=90):
    deadline = time.monotonic() + timeout
    while True:
        busy = [p for p in (MESH_PORT, API_PORT) if port_listened_on(p)]
        if not busy:
            return
        if time.monotonic() > deadline:
            test.fail("ports %s are held by some other process (see `ss -ltnp`)" % busy)
        time.sleep(1)


class Prefix:
    """A wine prefix of its own in a temporary directory, gone with the test."""

    def __init__(self, test, user):
        self.root = tempfile.mkdtemp(prefix="vrx-wine-")
        # Inside root, so that wine-run's lock file next to it goes too.
        self.path = os.path.join(self.root, "prefix")
        self.user = user
        self.profile = None  # the Linux path of %USERPROFILE%
        self._maker = None
        test.addCleanup(self.destroy)

    def env(self):
        env = dict(os.environ)
        env.update(WINEPREFIX=self.path, WINEDEBUG="-all", TZ=TZ,
                   # wine names the profile directory after $USER.
                   USER=self.user)
        return env

    def begin(self):
        # Any program makes the prefix; cmd's own run is quick once wineboot is through.
        self._maker = subprocess.Popen(
            [WINE_RUN, "cmd", "/c", "exit 0"], env=self.env(), cwd=self.root,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            start_new_session=True, preexec_fn=die_with_parent)

    def finish(self, test):
        try:
            _, err = self._maker.communicate(timeout=PREFIX_TIMEOUT)
        except subprocess.TimeoutExpired:
            kill_group(self._maker.pid)
            self._maker.communicate()
            test.fail("making the wine prefix took over %d s" % PREFIX_TIMEOUT)
        finally:
            kill_group(self._maker.pid)
        test.assertEqual(self._maker.returncode, 0,
                         "making the wine prefix failed: %s" % err.decode(errors="replace"))
        users_dir = os.path.join(self.path, "drive_c", "users")
        users = sorted(n for n in os.listdir(users_dir) if n != "Public")
        test.assertEqual(users, [self.user], "profiles in %s" % users_dir)
        self.profile = os.path.join(users_dir, users[0])

    def create(self, test):
        self.begin()
        self.finish(test)
        return self

    @property
    def data_dir(self):
        return os.path.join(self.profile, ".vrx-relay")

    def read(self, name):
        with open(os.path.join(self.data_dir, name), "rb") as f:
            return f.read()

    def pid_line(self):
        return re.compile(r"PID file (?i:C:\\users\\)" + re.escape(self.user)
                          + r"\\\.vrx-relay\\vrx-relay\.pid written \(PID [0-9]+\)")

    def config_dir_line(self):
        # wine's %USERPROFILE% is C:\users\<user>; Windows paths compare without case, the user
        # name is wine's own copy of $USER and so exact.
        return re.compile(r"Config directory: (?i:C:\\users\\)" + re.escape(self.user)
                          + r"\\\.vrx-relay")

    def destroy(self):
        env = self.env()
        if os.path.isdir(self.path):
            for flag in ("-k", "-w"):
                try:
                    subprocess.run([WINESERVER, flag], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   timeout=30)
                except subprocess.TimeoutExpired:
                    pass
        shutil.rmtree(self.root, ignore_errors=True)


class Line:
    def __init__(self, raw, received):
        self.raw = raw
        self.received = received  # UTC
        m = LOG_LINE.match(raw)
        self.stamp = m.group(1) if m else None
        self.message = m.group(2) if m else None

    def text(self):
        # Lines not in the log's layout stay whole, so that they fail any comparison visibly.
        return self.message if self.message is not None else raw_marker(self.raw)


def raw_marker(raw):
    return "<not a log line> " + repr(raw)


class Relay:
    """The .exe under wine-run, its standard error read as it comes."""

    def __init__(self, test, prefix):
        self.prefix = prefix
        self._cond = threading.Condition()
        self._lines = []
        self._wine_lines = []
        self._stdout = bytearray()
        self._open_streams = 2
        self._reading = threading.Event()
        self._reading.set()
        self.proc = subprocess.Popen(
            [WINE_RUN, EXE], env=prefix.env(), cwd=prefix.root, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
            preexec_fn=die_with_parent)
        self.pgid = self.proc.pid
        test.addCleanup(self.kill)
        self._readers = [threading.Thread(target=self._read_log, daemon=True),
                         threading.Thread(target=self._read_stdout, daemon=True)]
        for t in self._readers:
            t.start()

    def pause_reading(self):
        """Reads no more of standard error, as a reader that is stuck: once the pipe is full
        the relay's writes to it wait."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def _next_line(self):
        self._reading.wait()
        return self.proc.stderr.readline()

    def _read_log(self):
        for raw in iter(self._next_line, b""):
            text = raw.decode("utf-8", errors="replace")
            text = text[:-1] if text.endswith("\n") else text
            text = text[:-1] if text.endswith("\r") else text
            with self._cond:
                if WINE_LINE.match(text):
                    self._wine_lines.append(text)
                else:
                    self._lines.append(Line(text, datetime.datetime.now(datetime.timezone.utc)))
                self._cond.notify_all()
        self._stream_closed()

    def _read_stdout(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            with self._cond:
                self._stdout += chunk
        self._stream_closed()

    def _stream_closed(self):
        with self._cond:
            self._open_streams -= 1
            self._cond.notify_all()

    def lines(self):
        with self._cond:
            return list(self._lines)

    def messages(self):
        return [line.text() for line in self.lines()]

    def wine_lines(self):
        with self._cond:
            return list(self._wine_lines)

    def stdout(self):
        with self._cond:
            return bytes(self._stdout)

    def wait_for(self, want, timeout):
        """The first message that matches `want` (text, compiled pattern or predicate), waiting
        up to `timeout` s; None when none came, or the relay is gone and its output read."""
        match = matcher(want)
        deadline = time.monotonic() + timeout
        gone_at = None
        with self._cond:
            while True:
                for line in self._lines:
                    if match(line.text()):
                        return line.text()
                now = time.monotonic()
                if self._open_streams == 0 or now > deadline:
                    return None
                # Once the process has ended its last lines are in the pipe already; wine's
                # helper processes may keep the pipe open longer, so do not wait for the end.
                if self.proc.poll() is not None:
                    gone_at = gone_at or now
                    if now - gone_at > 2:
                        return None
                self._cond.wait(0.2)

    def wait_ready(self, test):
        if self.wait_for(STARTED, START_TIMEOUT) is None:
            test.fail("no %r within %d s (exit status %s); output: %s"
                      % (STARTED.pattern, START_TIMEOUT, self.proc.poll(),
                         self.messages() + ["<wine> " + t for t in self.wine_lines()]))

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def running(self):
        """Whether the process still runs, without reaping it: its pid cannot go to another."""
        return os.waitid(os.P_PID, self.proc.pid,
                         os.WEXITED | os.WNOHANG | os.WNOWAIT) is None

    def wait_exit(self, timeout=STOP_TIMEOUT):
        """The exit status, or None when the relay still runs after `timeout` s. Output read."""
        self.resume_reading()
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        self._drain()
        return status

    def _drain(self):
        # What the relay wrote before it ended is in the pipe; a helper process of wine that holds
        # the pipe open too must not keep this waiting.
        deadline = time.monotonic() + 3
        with self._cond:
            while self._open_streams and time.monotonic() < deadline:
                self._cond.wait(0.1)
        time.sleep(0.2)

    def kill(self):
        self.resume_reading()
        if self.proc.poll() is None:
            kill_group(self.pgid)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        kill_group(self.pgid)
        # wine's helper processes hold the pipes too, until the prefix's wineserver goes: a reader
        # still waiting then is left to see the end, rather than its stream closed under it.
        for t, stream in zip(self._readers, (self.proc.stderr, self.proc.stdout)):
            t.join(timeout=5)
            if not t.is_alive():
                stream.close()


def matcher(want):
    if isinstance(want, str):
        return lambda text: text == want
    if isinstance(want, re.Pattern):
        return lambda text: want.fullmatch(text) is not None
    return want


def startup_lines(prefix, with_certificate, started=True):
    lines = [
        "VRX Relay starting...",
        prefix.config_dir_line(),
        "API token loaded (use for Bearer auth)",
        re.compile(r"relay: listening for mesh connections on 0\.0\.0\.0:5355 "
                   r"\(node_id=[0-9a-f]{8}\)"),
        "Mesh listener on 0.0.0.0:5355",
        "WireGuard configured: port 51820, subnet 10.73.0.1/24",
        "Encryption: AES-256-GCM (L1) + ChaCha20-Poly1305 (L2)",
        "REST API on 0.0.0.0:8444 (TLS, Bearer auth required)",
    ]
    if with_certificate:
        lines += ["api: generating self-signed TLS certificate (ECDSA P-384)",
                  "api: self-signed TLS certificate generated"]
    return lines + [READY] + ([STATUS_PAGE, prefix.pid_line()] if started else [])


ZERO = datetime.timedelta(0)


def near_now(text, offset):
    """Whether an RFC 3339 time is now, give or take the run's own delays, written with the
    given offset from UTC."""
    try:
        when = datetime.datetime.fromisoformat(text)
    except (TypeError, ValueError):
        return False
    if when.utcoffset() != offset:
        return False
    age = datetime.datetime.now(datetime.timezone.utc) - when
    return datetime.timedelta(seconds=-2) <= age <= datetime.timedelta(seconds=60)


def mesh_port_failure():
    # The platform's text for the failure: one line, not empty, nothing trailing.
    return re.compile(r"FATAL: relay start: relay: listen failed on 0\.0\.0\.0:5355: (\S(?:.*\S)?)")


def api_port_failure():
    return re.compile(r"FATAL: api: server error: listen tcp 0\.0\.0\.0:8444: (\S(?:.*\S)?)")


class Response:
    def __init__(self, status, headers, body, local_addr, peer_cert):
        self.status = status
        self.headers = headers
        self.body = body
        self.local_addr = local_addr
        self.peer_cert = peer_cert

    def json(self):
        return json.loads(self.body.decode("utf-8"))


def tls_context(cert_file):
    # The relay's certificate is its own trust anchor, and names 127.0.0.1: verify it fully.
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_verify_locations(cafile=cert_file)
    ctx.check_hostname = True
    ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


UI_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui")


def https_get(ctx, path, authorization=None, timeout=10):
    # The API's "listening" line comes just before the port is taken: refusals are retried.
    deadline = time.monotonic() + timeout
    while True:
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.settimeout(timeout)
        linger_off(raw)
        try:
            raw.connect(("127.0.0.1", API_PORT))
            break
        except ConnectionRefusedError:
            raw.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    local_addr = "%s:%d" % raw.getsockname()
    tls = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    conn = http.client.HTTPSConnection("127.0.0.1", API_PORT, context=ctx, timeout=timeout)
    conn.sock = tls
    try:
        headers = {} if authorization is None else {"Authorization": authorization}
        conn.request("GET", path, headers=headers)
        resp = conn.getresponse()
        body = resp.read()
        return Response(resp.status, {k.lower(): v for k, v in resp.getheaders()}, body,
                        local_addr, tls.getpeercert(binary_form=True))
    finally:
        conn.close()
        tls.close()


class Node:
    """A mesh node: a Linux socket that sends its 8-byte ID and stays."""

    def __init__(self, test, node_id, abortive_close=True):
        self.node_id = node_id
        self.sock = socket.create_connection(("127.0.0.1", MESH_PORT), timeout=10)
        if abortive_close:
            linger_off(self.sock)
        self.local_addr = "%s:%d" % self.sock.getsockname()
        self.sock.sendall(node_id.encode("ascii"))
        test.addCleanup(self.close)

    def closed_by_peer(self, timeout):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def time_wait_on(port):
    """Whether a TCP connection whose local port is `port` sits in TIME_WAIT."""
    with open("/proc/net/tcp") as f:
        rows = f.read().splitlines()[1:]
    for row in rows:
        fields = row.split()
        if fields[1].endswith(":%04X" % port) and fields[3] == "06":
            return True
    return False


class WindowsProcessTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        missing = [p for p in (WINE, WINESERVER, WINE_RUN) if not os.access(p, os.X_OK)]
        if missing:
            raise AssertionError("wine is needed to run the Windows build and %s is missing or "
                                 "not executable: install it with scripts/install-deps --windows"
                                 % ", ".join(missing))
        if not os.path.isfile(EXE):
            raise AssertionError("no Windows executable at %s: build the windows preset first"
                                 % EXE)

    # -- helpers -------------------------------------------------------------------------------

    def start(self, prefix):
        wait_ports_free(self)
        return Relay(self, prefix)

    def assert_lines(self, actual, expected, what):
        ok = len(actual) == len(expected) and all(
            matcher(want)(got) for got, want in zip(actual, expected))
        if not ok:
            shown = [w.pattern if isinstance(w, re.Pattern) else w for w in expected]
            self.fail("%s:\n  got      %s\n  expected %s" % (what, actual, shown))

    def assert_log_hygiene(self, relay, token=None):
        """Every line in the log's layout, stamped with the local time it was written at."""
        for line in relay.lines():
            self.assertIsNotNone(line.message, "a line not in the log layout: %r" % line.raw)
            stamp = datetime.datetime.strptime(line.stamp, "%Y/%m/%d %H:%M:%S")
            local = (line.received + TZ_OFFSET).replace(tzinfo=None)
            self.assertTrue(local - datetime.timedelta(seconds=30) <= stamp
                            <= local + datetime.timedelta(seconds=2),
                            "line %r stamped %s, read at %s in zone %s"
                            % (line.raw, stamp, local, TZ))
            if token:
                self.assertNotIn(token, line.raw, "the token in the log")
        self.assertEqual(relay.stdout(), b"", "the relay writes its log to standard error only")

    def assert_stops_on_interrupt(self, relay, served):
        relay.signal(signal.SIGINT)
        self.assert_orderly_stop(relay, served)

    def assert_orderly_stop(self, relay, served, events=1):
        status = relay.wait_exit()
        self.assertIsNotNone(status, "still running %d s after SIGINT; output: %s"
                             % (STOP_TIMEOUT, relay.messages()))
        # 3 is the C runtime's own end for a SIGINT that nothing catches any more.
        self.assertEqual(status, 0, "exit status after %d Ctrl+C event(s); output: %s"
                         % (events, relay.messages()))
        messages = relay.messages()
        stopping = "Received signal interrupt, shutting down..."
        self.assertEqual(messages.count(stopping), 1, messages)
        after = messages[messages.index(stopping) + 1:]
        self.assertIn("relay: server stopped (served %d nodes)" % served, after, messages)

    def api_checks(self, relay, prefix, token):
        ctx = tls_context(os.path.join(prefix.data_dir, "tls-cert.pem"))
        cert_der = ssl.PEM_cert_to_DER_cert(prefix.read("tls-cert.pem").decode("ascii"))
        wrong = ("0" if token[0] != "0" else "1") + token[1:]
        bearer = "Bearer " + token
        json_type = "application/json"
        # path, Authorization, status, Content-Type prefix, check of the decoded body, log line
        cases = [
            ("/health", None, 200, json_type,
             lambda b: b["status"] == "healthy" and near_now(b["timestamp"], ZERO), None),
            ("/api/v1/relay/nodes", None, 401, "text/plain",
             lambda b: b == {"error": "unauthorized", "code": 401},
             "api: unauthorized request from {addr} to /api/v1/relay/nodes (no auth header)"),
            ("/api/v1/relay/nodes", "Bearer " + wrong, 401, "text/plain",
             lambda b: b["error"] == "unauthorized",
             "api: unauthorized request from {addr} to /api/v1/relay/nodes (invalid token)"),
            ("/api/v1/relay/nodes", token, 401, "text/plain",
             lambda b: b["error"] == "unauthorized",
             "api: unauthorized request from {addr} to /api/v1/relay/nodes (invalid token)"),
            ("/api/v1/relay/nodes", bearer, 200, json_type,
             lambda b: b == {"nodes": [], "total": 0}, None),
            ("/api/v1/relay/nodes", "bearer " + token, 200, json_type,
             lambda b: b["total"] == 0, None),
            ("/api/v1/relay/status", bearer, 200, json_type,
             lambda b: b["running"] is True and b["connected_nodes"] == 0, None),
            ("/api/v1/relay/nodes/not-hex!", bearer, 400, "text/plain",
             lambda b: b["error"] == "invalid node_id format", None),
            ("/api/v1/relay/nodes/ffffffff", bearer, 404, "text/plain",
             lambda b: b["error"] == "node not found", None),
        ]
        for path, auth, status, ctype, body_ok, log in cases:
            with self.subTest(path=path, authorization=auth and auth.replace(token, "<token>")
                              .replace(wrong, "<wrong>")):
                resp = https_get(ctx, path, auth)
                self.assertEqual(resp.status, status, resp.body)
                self.assertTrue(resp.headers.get("content-type", "").startswith(ctype),
                                resp.headers)
                self.assertEqual(resp.headers.get("x-content-type-options"), "nosniff")
                self.assertIn("strict-transport-security", resp.headers)
                self.assertTrue(body_ok(resp.json()), resp.body)
                self.assertEqual(resp.peer_cert, cert_der, "the relay serves the file's cert")
                if log:
                    want = log.format(addr=resp.local_addr)
                    self.assertIsNotNone(relay.wait_for(want, 10), relay.messages())
        # The status page is compiled into the .exe: the same files, byte for byte, no token.
        for name in sorted(os.listdir(UI_DIR)):
            with self.subTest(status_page=name):
                resp = https_get(ctx, "/ui/" + ("" if name == "index.html" else name))
                self.assertEqual(resp.status, 200, resp.body)
                self.assertIn("default-src 'self'", resp.headers.get("content-security-policy"))
                with open(os.path.join(UI_DIR, name), "rb") as f:
                    self.assertEqual(resp.body, f.read())
        return ctx

    def assert_profile_files(self, prefix):
        token = prefix.read("api-token").decode("ascii", errors="replace")
        self.assertRegex(token, r"\A[0-9a-f]{64}\Z")
        cert = prefix.read("tls-cert.pem").decode("ascii")
        key = prefix.read("tls-key.pem").decode("ascii")
        self.assertTrue(cert.startswith("-----BEGIN CERTIFICATE-----"), cert[:40])
        self.assertRegex(key, r"\A-----BEGIN (EC )?PRIVATE KEY-----")
        der = ssl.PEM_cert_to_DER_cert(cert)
        self.assertIn(OID_EC_PUBLIC_KEY, der, "an EC key")
        self.assertIn(OID_SECP384R1, der, "on P-384")
        return token

    # -- tests ---------------------------------------------------------------------------------

    def test_first_start_serves_then_stops_on_interrupt(self):
        # A profile path outside ASCII goes through the relay's wide-character paths.
        for user in ("vrxop", "jörg-测试"):
            with self.subTest(user=user):
                try:
                    self.first_start(user)
                finally:
                    # This case's relay and prefix go before the next case wants the ports.
                    self.doCleanups()

    def first_start(self, user):
        prefix = Prefix(self, user).create(self)
        relay = self.start(prefix)
        relay.wait_ready(self)
        self.assert_lines(relay.messages(), startup_lines(prefix, True), "first start")
        token = self.assert_profile_files(prefix)
        ctx = self.api_checks(relay, prefix, token)

        node = Node(self, "c0ffee01")
        for want in ("relay: new connection from " + node.local_addr,
                     "relay: node c0ffee01 registered (total: 1)",
                     "EVENT: node c0ffee01 connected from %s (mesh: )" % node.local_addr,
                     "relay: node c0ffee01 authenticated from " + node.local_addr):
            self.assertIsNotNone(relay.wait_for(want, 20), (want, relay.messages()))
        listed = None
        deadline = time.monotonic() + 20
        while listed is None and time.monotonic() < deadline:
            nodes = https_get(ctx, "/api/v1/relay/nodes", "Bearer " + token).json()
            listed = next((n for n in nodes["nodes"] if n["node_id"] == "c0ffee01"), None)
            if listed is None:
                time.sleep(0.5)
        self.assertIsNotNone(listed, "the node never listed")
        self.assertEqual(listed["remote_addr"], node.local_addr)
        for field in ("connected_at", "last_seen"):
            self.assertTrue(near_now(listed[field], TZ_OFFSET), (field, listed[field]))
        self.assertEqual(nodes["total"], 1)
        one = https_get(ctx, "/api/v1/relay/nodes/c0ffee01", "Bearer " + token)
        self.assertEqual(one.status, 200, one.body)
        self.assertEqual(one.json()["node_id"], "c0ffee01")
        self.assertEqual(one.json()["remote_addr"], node.local_addr)

        # The count is of the nodes registered when the stop begins: this one still is.
        self.assert_stops_on_interrupt(relay, served=1)
        self.assertTrue(node.closed_by_peer(5), "the node's connection outlived the relay")
        self.assert_log_hygiene(relay, token)

    def test_a_log_reader_that_stops_holds_up_neither_nodes_nor_the_api(self):
        prefix = Prefix(self, "vrxop").create(self)
        relay = self.start(prefix)
        relay.wait_ready(self)
        token = prefix.read("api-token").decode("ascii")
        ctx = tls_context(os.path.join(prefix.data_dir, "tls-cert.pem"))

        def connected():
            return https_get(ctx, "/api/v1/relay/stats", "Bearer " + token).json()[
                "connected_nodes"]

        def settles(count):
            deadline = time.monotonic() + 60
            while connected() != count:
                if time.monotonic() > deadline:
                    return False
                time.sleep(0.2)
            return True

        relay.pause_reading()
        # Each node that comes and goes writes seven lines: a thousand of them are far more
        # than the pipe and the log's queue hold.
        slowest = 0.0
        for wave in range(4):
            nodes = [Node(self, "w%d%06d" % (wave, i)) for i in range(250)]
            self.assertTrue(settles(250), "wave %d never all registered" % wave)
            begun = time.monotonic()
            self.assertEqual(https_get(ctx, "/health").status, 200)
            slowest = max(slowest, time.monotonic() - begun)
            for node in nodes:
                node.close()
            self.assertTrue(settles(0), "wave %d never all removed" % wave)
        self.assertLess(slowest, 2.0, "the slowest /health while the log was stuck, in s")

        relay.resume_reading()
        notice = relay.wait_for(
            re.compile(r"log: [1-9][0-9]* lines lost: standard error did not take them"), 30)
        self.assertIsNotNone(notice, relay.messages()[-20:])
        self.assert_stops_on_interrupt(relay, served=0)
        self.assert_log_hygiene(relay, token)

    def test_interrupts_during_the_stop_change_nothing(self):
        prefix = Prefix(self, "vrxop").create(self)
        # Ctrl+C after Ctrl+C until the process is gone: the stop takes some tens of milliseconds,
        # so a few events come in while it runs and while the process winds down. Each one is a
        # thread of its own in the relay, as on Windows. Where they land is up to the scheduler,
        # hence a few rounds. The pid stays ours until reaped, so a last event sent just as the
        # process ends goes nowhere else.
        for round_ in range(3):
            with self.subTest(round=round_):
                relay = self.start(prefix)
                relay.wait_ready(self)
                sent = 0
                deadline = time.monotonic() + STOP_TIMEOUT
                while relay.running() and sent < 1000 and time.monotonic() < deadline:
                    relay.signal(signal.SIGINT)
                    sent += 1
                    time.sleep(0.005)
                self.assertGreaterEqual(sent, 2, "the relay was gone before a second event")
                try:
                    self.assert_orderly_stop(relay, served=0, events=sent)
                    self.assert_log_hygiene(relay)
                finally:
                    relay.kill()  # whatever came of it, the ports are free for the next round

    def test_a_request_in_progress_at_two_ctrl_c_is_answered(self):
        prefix = Prefix(self, "vrxop").create(self)
        relay = self.start(prefix)
        relay.wait_ready(self)
        ctx = tls_context(os.path.join(prefix.data_dir, "tls-cert.pem"))
        raw = socket.create_connection(("127.0.0.1", API_PORT), timeout=STOP_TIMEOUT)
        tls = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        self.addCleanup(tls.close)
        tls.sendall(b"GET /health HTTP/1.1\r\nHost: relay\r\n")
        # Answered on a connection of its own: the relay has taken in the half head by then, as
        # one thread serves every API connection.
        self.assertEqual(https_get(ctx, "/health").status, 200)

        relay.signal(signal.SIGINT)
        time.sleep(0.003)
        relay.signal(signal.SIGINT)
        # Finished a second later: the relay is still there for it.
        time.sleep(1)
        self.assertTrue(relay.running(), relay.messages())
        tls.sendall(b"\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = tls.recv(4096)
            self.assertTrue(chunk, "closed without an answer: %r" % answer)
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertIn(b"\r\nConnection: close\r\n", answer)
        self.assert_orderly_stop(relay, served=0, events=2)
        self.assertEqual(relay.messages()[-2:], ["Received signal interrupt, shutting down...",
                                                 "relay: server stopped (served 0 nodes)"])
        self.assert_log_hygiene(relay)

    def test_second_start_reuses_token_and_certificate(self):
        prefix = Prefix(self, "vrxop").create(self)
        first = self.start(prefix)
        first.wait_ready(self)
        token = self.assert_profile_files(prefix)
        cert, key = prefix.read("tls-cert.pem"), prefix.read("tls-key.pem")
        # Closed the ordinary way after the relay's own close: the relay's end of it waits in
        # TIME_WAIT on the mesh port, which must not keep the next start from listening there.
        node = Node(self, "c0ffee02", abortive_close=False)
        self.assertIsNotNone(first.wait_for("relay: node c0ffee02 authenticated from "
                                            + node.local_addr, 20), first.messages())
        self.assert_stops_on_interrupt(first, served=1)
        self.assertTrue(node.closed_by_peer(5))
        node.close()
        time.sleep(0.2)
        self.assertTrue(time_wait_on(MESH_PORT), "no TIME_WAIT left on the mesh port to start "
                        "next to")

        second = self.start(prefix)
        second.wait_ready(self)
        self.assert_lines(second.messages(), startup_lines(prefix, False), "second start")
        self.assertEqual(prefix.read("api-token").decode("ascii"), token)
        self.assertEqual(prefix.read("tls-cert.pem"), cert)
        self.assertEqual(prefix.read("tls-key.pem"), key)
        ctx = tls_context(os.path.join(prefix.data_dir, "tls-cert.pem"))
        resp = https_get(ctx, "/api/v1/relay/nodes", "Bearer " + token)
        self.assertEqual(resp.status, 200, resp.body)
        self.assert_stops_on_interrupt(second, served=0)
        self.assert_log_hygiene(first, token)
        self.assert_log_hygiene(second, token)

    # Named to run before the second-start test, whose TIME_WAIT on the mesh port would hold up
    # the plain listener here for a minute.
    def test_port_taken_is_fatal(self):
        first_prefix, second_prefix = Prefix(self, "vrxop"), Prefix(self, "vrxtwo")
        first_prefix.begin()
        second_prefix.begin()  # made meanwhile, for the second relay below
        first_prefix.finish(self)
        second_prefix.finish(self)
        texts = []

        # Whatever the listener's own options, the relay must not end up sharing its port.
        cases = [
            ("mesh port, plain listener", MESH_PORT, ()),
            ("mesh port, SO_REUSEADDR", MESH_PORT, (socket.SO_REUSEADDR,)),
            ("mesh port, SO_REUSEADDR and SO_REUSEPORT", MESH_PORT,
             (socket.SO_REUSEADDR, socket.SO_REUSEPORT)),
            ("API port, plain listener", API_PORT, ()),
        ]
        for name, port, options in cases:
            with self.subTest(name):
                blocker = self.take_port(port, options)
                try:
                    had_cert = os.path.exists(os.path.join(first_prefix.data_dir, "tls-cert.pem"))
                    relay = Relay(self, first_prefix)
                    status = relay.wait_exit(START_TIMEOUT)
                    self.assertEqual(status, 1, relay.messages())
                finally:
                    blocker.close()
                if port == MESH_PORT:
                    expected = startup_lines(first_prefix, False)[:3] + [mesh_port_failure()]
                else:
                    expected = (startup_lines(first_prefix, not had_cert, started=False)
                                + [api_port_failure()])
                self.assert_lines(relay.messages(), expected, name)
                texts.append(re.match(r".*: (.*)$", relay.messages()[-1]).group(1))
                self.assert_log_hygiene(relay)

        # Two relays, each in its own prefix: the second may not take the first one's port.
        serving = self.start(first_prefix)
        serving.wait_ready(self)
        self.assert_lines(serving.messages(), startup_lines(first_prefix, False), "first relay")
        token = first_prefix.read("api-token").decode("ascii")
        second = Relay(self, second_prefix)
        status = second.wait_exit(START_TIMEOUT)
        self.assertEqual(status, 1, second.messages())
        self.assert_lines(second.messages(),
                          startup_lines(second_prefix, False)[:3] + [mesh_port_failure()],
                          "second relay")
        texts.append(re.match(r".*: (.*)$", second.messages()[-1]).group(1))
        self.assertEqual(len(set(texts)), 1, "one failure, one text: %s" % texts)

        ctx = tls_context(os.path.join(first_prefix.data_dir, "tls-cert.pem"))
        health = https_get(ctx, "/health")
        self.assertEqual(health.status, 200, health.body)
        self.assertEqual(health.json()["status"], "healthy")
        node = Node(self, "c0ffee03")
        self.assertIsNotNone(
            serving.wait_for("EVENT: node c0ffee03 connected from %s (mesh: )" % node.local_addr,
                             20),
            "the first relay no longer gets the nodes: %s" % serving.messages())
        node.close()
        self.assertIsNotNone(serving.wait_for("EVENT: node c0ffee03 disconnected", 20),
                             serving.messages())
        self.assert_stops_on_interrupt(serving, served=0)
        self.assert_log_hygiene(serving, token)
        self.assert_log_hygiene(second)

    def wine(self, prefix, *args, timeout=60):
        """A program under wine-run in `prefix`: (exit status, standard output and error)."""
        done = subprocess.run([WINE_RUN] + list(args), env=prefix.env(), cwd=prefix.root,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout,
                              start_new_session=True, preexec_fn=die_with_parent)
        return done.returncode, done.stdout.decode("utf-8", errors="replace")

    def service_state(self, prefix):
        """What `sc query` says of the service: (state, Win32 exit code), or None without one."""
        status, out = self.wine(prefix, "sc", "query", "vrx-relay")
        state = re.search(r"STATE\s*:\s*(\d+)", out)
        code = re.search(r"WIN32_EXIT_CODE\s*:\s*(\d+)", out)
        if status != 0 or not state or not code:
            return None
        return int(state.group(1)), int(code.group(1))

    def wait_service_state(self, prefix, state, timeout):
        """The service's (state, exit code) once it is in `state`, or the last seen at the end."""
        deadline = time.monotonic() + timeout
        while True:
            seen = self.service_state(prefix)
            if (seen and seen[0] == state) or time.monotonic() > deadline:
                return seen
            time.sleep(0.2)

    def test_the_service_starts_serves_and_stops_through_the_service_manager(self):
        prefix = Prefix(self, "vrxsvc").create(self)
        data_dir = os.path.join(prefix.root, "service data")
        windows_dir = "Z:" + data_dir.replace("/", "\\")
        log_path = os.path.join(data_dir, "vrx-relay.log")

        status, out = self.wine(prefix, EXE, "--install-service", "--data-dir", windows_dir)
        self.assertEqual(status, 0, out)
        self.assertIn("Service vrx-relay installed", out)
        # As the service control manager keeps it (wine's sc has no qc): started at boot, the
        # command line with --service and the data directory, the drain's time at shutdown.
        status, out = self.wine(prefix, "reg", "query",
                                r"HKLM\System\CurrentControlSet\Services\vrx-relay")
        self.assertEqual(status, 0, out)
        self.assertRegex(out, r"\bStart\s+REG_DWORD\s+0x2\b")
        self.assertRegex(out, r"(?m)\bImagePath\s+REG_SZ\s+.*vrx-relay\.exe --service --data-dir "
                         + re.escape('"%s"' % windows_dir) + r"\s*$")
        self.assertRegex(out, r"\bPreshutdownTimeout\s+REG_DWORD\s+0x3a98\b")
        self.assertEqual(self.service_state(prefix), (1, 1077), "installed, never started")

        wait_ports_free(self)
        status, out = self.wine(prefix, "net", "start", "vrx-relay")
        self.assertEqual(status, 0, out)
        # Wine's net start returns while the start is pending; the service reports it runs once it
        # serves.
        self.assertEqual(self.wait_service_state(prefix, 4, START_TIMEOUT), (4, 0))
        # The log's writer may write the last start line just after the report.
        deadline = time.monotonic() + 10
        while True:
            with open(log_path, encoding="utf-8") as f:
                started = f.read().splitlines()
            if (started and "PID file " in started[-1]) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        messages = [LOG_LINE.match(line).group(2) for line in started]
        self.assertEqual(messages[0], "VRX Relay starting...")
        self.assertEqual(messages[1], "Config directory: " + windows_dir)
        self.assertEqual(messages[-3:-1], [READY, STATUS_PAGE])
        pid_line = re.fullmatch(r"PID file (.*) written \(PID ([0-9]+)\)", messages[-1])
        self.assertIsNotNone(pid_line, messages)
        self.assertEqual(pid_line.group(1), windows_dir + "\\vrx-relay.pid")
        with open(os.path.join(data_dir, "vrx-relay.pid")) as f:
            self.assertEqual(f.read(), pid_line.group(2) + "\n")
        ctx = tls_context(os.path.join(data_dir, "tls-cert.pem"))
        self.assertEqual(https_get(ctx, "/health").status, 200)

        status, out = self.wine(prefix, "net", "stop", "vrx-relay", timeout=STOP_TIMEOUT + 30)
        self.assertEqual(status, 0, out)
        self.assertEqual(self.wait_service_state(prefix, 1, STOP_TIMEOUT), (1, 0),
                         "stopped, exit code 0")
        with open(log_path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        for line in lines:
            self.assertIsNotNone(LOG_LINE.match(line), "a line not in the log's layout: %r" % line)
        self.assertEqual([LOG_LINE.match(line).group(2) for line in lines[len(started):]],
                         ["Received signal terminated, shutting down...",
                          "relay: server stopped (served 0 nodes)"])
        self.assertFalse(os.path.exists(os.path.join(data_dir, "vrx-relay.pid")))

        status, out = self.wine(prefix, EXE, "--remove-service")
        self.assertEqual(status, 0, out)
        self.assertIn("Service vrx-relay removed", out)
        self.assertIsNone(self.service_state(prefix), "no service after --remove-service")

        # Outside the service manager --service says so, and nothing starts.
        status, out = self.wine(prefix, EXE, "--service", "--data-dir", windows_dir)
        self.assertEqual(status, 1, out)
        self.assertIn("vrx-relay: --service: not started as a service: ", out)

    def take_port(self, port, options):
        wait_ports_free(self)
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        for option in options:
            sock.setsockopt(socket.SOL_SOCKET, option, 1)
        # A plain bind also fails while an earlier connection on the port is in TIME_WAIT.
        deadline = time.monotonic() + 70
        while True:
            try:
                sock.bind(("0.0.0.0", port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    sock.close()
                    raise
                time.sleep(1)
        sock.listen(1)
        return sock


def main():
    global EXE, WINE_RUN
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True, help="the relay's Windows executable")
    parser.add_argument("--wine-run", required=True, help="scripts/wine-run")
    args, rest = parser.parse_known_args()
    EXE = os.path.abspath(args.exe)
    WINE_RUN = os.path.abspath(args.wine_run)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
