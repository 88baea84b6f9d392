"""The real relay executable on free ports, for tests written in Python.

    with LiveRelay("build/vrx-relay") as relay:
        node = relay.connect_node(b"a1b2c3d4")
        node.send(b"ping")
        answer = relay.request("GET", "/api/v1/relay/stats")
        assert answer.status == 200 and answer.json()["total_frames_recv"] >= 1
        relay.request("GET", "/api/v1/relay/status", {"X-VRX-Role": "viewer"})
        relay.request("GET", "/api/v1/relay/status", token=False)  # no Authorization: 401
    # leaving the block stops the relay with SIGTERM and fails unless it exits with 0

The relay listens on 127.0.0.1 with ports it picks itself, learnt from its log; its data
directory (token, certificate, key) is a fresh temporary directory. API requests are HTTP/1.1
over one kept TLS connection (certificate not verified: it is self-signed), opened again
whenever the server has closed it. Only the standard library is used.
"""

import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

__all__ = ["Answer", "LiveRelay", "MeshNode", "RelayError", "wait_until"]

# "YYYY/MM/DD HH:MM:SS file.cpp:NN: message"; only the message is matched below.
_MESH_LISTENING = re.compile(r": Mesh listener on (?P<host>[^ ]+):(?P<port>\d+)$")
_API_LISTENING = re.compile(
    r": api: relay API listening on (?P<host>[^ ]+):(?P<port>\d+) \(TLS\)$")
_FATAL = re.compile(r": FATAL: ")

_PR_SET_PDEATHSIG = 1


class RelayError(Exception):
    """The relay did not start, did not stop in order, or broke the mesh protocol."""


def wait_until(predicate, timeout=10.0, interval=0.05):
    """Calls `predicate` until it returns a true value, which is returned; None after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(interval)


def _die_with_parent():
    # A test that dies must not leave a relay behind.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Answer:
    """One HTTP answer, read whole: `status`, `reason`, `headers` (an http.client.HTTPMessage,
    names without regard to letter case) and `body` (bytes; empty for HEAD)."""

    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    @property
    def content_type(self):
        """The Content-Type field as sent, or None."""
        return self.headers.get("Content-Type")

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def text(self):
        return self.body.decode("utf-8")

    def __repr__(self):
        return f"Answer({self.status} {self.reason}, {self.content_type!r}, {self.body[:200]!r})"


class MeshNode:
    """A mesh node: a TCP connection that sent its 8-byte ID. Close it to disconnect."""

    def __init__(self, port, node_id):
        if len(node_id) != 8:
            raise ValueError("a node ID is 8 bytes")
        self.node_id = node_id
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(node_id)

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


class LiveRelay:
    """One relay process. `start()` (or entering a `with` block) starts it and waits until both
    listeners are up; `stop()` (or leaving the block) ends it with SIGTERM and raises RelayError
    unless it exits with status 0 within `stop_timeout`.

    Attributes once started: `mesh_port`, `api_port`, `data_dir` (the relay's data directory,
    with `api-token`, `tls-cert.pem` and `tls-key.pem`), `token`, `process`."""

    def __init__(self, binary, *, env=None, start_timeout=30.0, stop_timeout=20.0):
        self.binary = binary
        self.env = dict(os.environ if env is None else env)
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout
        self.process = None
        self.mesh_port = None
        self.api_port = None
        self.data_dir = None
        self.token = None
        self._scratch = None
        self._lines = []
        self._lines_changed = threading.Condition()
        self._reader = None
        self._conn = None
        self._nodes = []
        self._tls = ssl.create_default_context()
        self._tls.check_hostname = False
        self._tls.verify_mode = ssl.CERT_NONE
        self._tls.set_alpn_protocols(["http/1.1"])

    # --- process -------------------------------------------------------------------------------

    def start(self):
        # The relay makes its data directory itself, with its own mode.
        self._scratch = tempfile.mkdtemp(prefix="vrx-relay-")
        self.data_dir = os.path.join(self._scratch, "data")
        self.process = subprocess.Popen(
            [self.binary, "--mesh-listen", "127.0.0.1:0", "--api-listen", "127.0.0.1:0",
             "--data-dir", self.data_dir],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=self.env, preexec_fn=_die_with_parent)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        try:
            mesh = self.wait_for_log(_MESH_LISTENING, self.start_timeout)
            api = self.wait_for_log(_API_LISTENING, self.start_timeout)
            if mesh is None or api is None:
                raise RelayError("the relay did not start:\n" + self.log_text())
            self.mesh_port = int(mesh.group("port"))
            self.api_port = int(api.group("port"))
            with open(os.path.join(self.data_dir, "api-token"), encoding="ascii") as f:
                self.token = f.read()  # taken as stored, as the relay takes it
        except BaseException:
            self.kill()
            raise
        return self

    def stop(self):
        """SIGTERM, then the exit status, which must be 0."""
        for node in self._nodes:
            node.close()
        self._nodes.clear()
        self._close_connection()
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(self.stop_timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise RelayError(f"no exit {self.stop_timeout} s after SIGTERM:\n" + self.log_text())
        finally:
            self._finish()
        if status != 0:
            raise RelayError(f"exit status {status} after SIGTERM:\n" + self.log_text())

    def kill(self):
        """SIGKILL, for a test that is failing anyway."""
        self._close_connection()
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._finish()

    def send_signal(self, signum):
        self.process.send_signal(signum)

    def __enter__(self):
        return self.start()

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.stop()
        else:
            self.kill()
        return False

    def _finish(self):
        if self._reader is not None:
            self._reader.join(5)
            self._reader = None
        if self.process is not None and self.process.stderr is not None:
            self.process.stderr.close()
        if self._scratch is not None:
            shutil.rmtree(self._scratch, ignore_errors=True)
            self._scratch = None

    # --- log -----------------------------------------------------------------------------------

    def _read_log(self):
        for raw in self.process.stderr:
            with self._lines_changed:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._lines_changed.notify_all()
        with self._lines_changed:
            self._lines.append(None)  # end of the log
            self._lines_changed.notify_all()

    def log_lines(self):
        """Every log line so far, without line ends."""
        with self._lines_changed:
            return [line for line in self._lines if line is not None]

    def log_text(self):
        return "\n".join(self.log_lines())

    def wait_for_log(self, pattern, timeout=10.0):
        """The first match of `pattern` (a regex, searched in each line) in the log, waiting up to
        `timeout` seconds for it; None when it does not come, the relay ends or logs FATAL."""
        pattern = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        seen = 0
        with self._lines_changed:
            while True:
                for line in self._lines[seen:]:
                    if line is None or _FATAL.search(line):
                        return None
                    match = pattern.search(line)
                    if match:
                        return match
                seen = len(self._lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._lines_changed.wait(left)

    # --- mesh ----------------------------------------------------------------------------------

    def connect_node(self, node_id, data=b""):
        """A node that registered under `node_id` (8 bytes) and then sent `data`, if any. The
        relay closes it when the relay stops; `stop` closes it too."""
        node = MeshNode(self.mesh_port, node_id)
        if data:
            node.send(data)
        self._nodes.append(node)
        return node

    # --- API -----------------------------------------------------------------------------------

    def request(self, method, target, headers=None, *, token=True, body=None, skip_host=False,
                timeout=10.0):
        """Sends one HTTP/1.1 request and reads its answer whole.

        `token`: True sends "Authorization: Bearer <the relay's token>", False sends none, a text
        sends "Authorization: <text>". `headers` (a dict, or a list of pairs for repeated names)
        go out as given. `body` (bytes) goes out with its Content-Length unless `headers` names
        a length or a transfer coding itself. `skip_host` leaves out the Host field."""
        fields = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        if token is True:
            fields.insert(0, ("Authorization", f"Bearer {self.token}"))
        elif token:
            fields.insert(0, ("Authorization", token))
        if body is not None and not any(
                name.lower() in ("content-length", "transfer-encoding") for name, _ in fields):
            fields.append(("Content-Length", str(len(body))))
        while True:
            reused = self._conn is not None
            conn = self._connection(timeout)
            try:
                conn.putrequest(method, target, skip_host=skip_host, skip_accept_encoding=True)
                for name, value in fields:
                    conn.putheader(name, value)
                conn.endheaders(body)
                response = conn.getresponse()
                data = response.read()
            except (ConnectionError, ssl.SSLEOFError):
                # A kept connection the server had closed in between: once more on a new one.
                self._close_connection()
                if not reused:
                    raise
                continue
            if response.will_close:
                self._close_connection()
            return Answer(response.status, response.reason, response.headers, data)

    def get_json(self, path, headers=None):
        """GET `path` with the token; the JSON value of a 200 answer, else RelayError."""
        answer = self.request("GET", path, headers)
        if answer.status != 200:
            raise RelayError(f"GET {path}: {answer!r}")
        return answer.json()

    def _connection(self, timeout):
        if self._conn is None:
            self._conn = http.client.HTTPSConnection(
                "127.0.0.1", self.api_port, timeout=timeout, context=self._tls)
        self._conn.timeout = timeout
        return self._conn

    def _close_connection(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None
