#!/usr/bin/env python3
"""The API's memory, measured against one relay on loopback:

- the resident memory an idle kept-alive TLS connection costs (HTTP/1.1, after one answered
  request), as the growth over `--idle` such connections divided by their number;
- a wave of `--wave` silent TCP connections to the API port (no TLS hello): the resident memory
  before, while they are open, after they close, and the same for a second wave, which shows
  whether what the first one took came back.

Usage: bench/api_memory.py [--relay build/vrx-relay] [--idle 1000] [--wave 19000]
                           [--max-connections N] [--nginx] [--json]

With --nginx the idle connection is measured the same way against nginx (one worker, the relay's
certificate, /health served from a file, the configuration of bench/run.py), in its worker.

Each figure is VmRSS from /proc, read once it has settled. The relay's descriptor limit and this
script's are raised to their hard limits; a wave larger than that is cut to fit. The relay drops a
silent connection after its read time-out (30 s), so a wave must be opened and measured within it.
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def settled(read, timeout=10.0, quiet=0.5):
    """`read()` once it has not changed for `quiet` seconds (or at the deadline)."""
    deadline = time.monotonic() + timeout
    last, since = read(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = read()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


class Relay:
    def __init__(self, binary, extra=()):
        self.home = tempfile.mkdtemp(prefix="vrx-memory-")
        self.log = open(Path(self.home) / "relay.log", "w+")
        argv = [binary, "--mesh-listen", "127.0.0.1:0", "--api-listen", "127.0.0.1:0",
                "--data-dir", self.home, *extra]
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        self.proc = subprocess.Popen(
            argv, stderr=self.log,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard)))
        wait_until(lambda: self.proc.poll() is None and
                   "api: relay API listening" in Path(self.log.name).read_text(), 20,
                   "the relay to start")
        text = Path(self.log.name).read_text()
        self.port = int(re.search(r"relay API listening on \S+:(\d+)", text).group(1))
        self.tls = ssl.create_default_context()
        self.tls.check_hostname = False
        self.tls.verify_mode = ssl.CERT_NONE
        self.tls.set_alpn_protocols(["http/1.1"])

    def rss(self):
        return rss_kib(self.proc.pid)

    def fds(self):
        return open_fds(self.proc.pid)

    def kept_alive(self):
        """A TLS connection that has had one answer and stays open."""
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        conn = self.tls.wrap_socket(raw, server_hostname="localhost")
        conn.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            data += conn.recv(4096)
        head, _, body = data.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        while len(body) < length:
            body += conn.recv(4096)
        return conn

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


class Nginx:
    """nginx with bench/run.py's configuration; `proc` is its one worker."""

    def __init__(self, cert, key):
        sys.path.insert(0, str(ROOT / "bench"))
        from run import NGINX_CONF  # the configuration the throughput figures use
        self.home = tempfile.mkdtemp(prefix="vrx-memory-nginx-")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        (Path(self.home) / "health").write_text('{"status":"ok"}')
        (Path(self.home) / "nodes").write_text("[]")
        conf = Path(self.home) / "nginx.conf"
        conf.write_text(NGINX_CONF.format(dir=self.home, port=self.port, cert=cert, key=key))
        self.master = subprocess.Popen(["nginx", "-c", str(conf), "-p", self.home],
                                       stderr=subprocess.DEVNULL)
        children = Path(f"/proc/{self.master.pid}/task/{self.master.pid}/children")
        wait_until(lambda: children.read_text().strip() != "", 10, "the nginx worker")
        self.proc = type("Worker", (), {"pid": int(children.read_text().split()[0])})
        wait_until(self.listening, 10, "nginx to listen")
        self.tls = ssl.create_default_context()
        self.tls.check_hostname = False
        self.tls.verify_mode = ssl.CERT_NONE
        self.tls.set_alpn_protocols(["http/1.1"])

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    rss = lambda self: rss_kib(self.proc.pid)
    fds = lambda self: open_fds(self.proc.pid)
    kept_alive = lambda self: Relay.kept_alive(self)

    def stop(self):
        self.master.send_signal(signal.SIGQUIT)
        self.master.wait(timeout=30)
        shutil.rmtree(self.home, ignore_errors=True)


def idle_connections(relay, count):
    warm = [relay.kept_alive() for _ in range(16)]  # the first connections' one-time costs
    for c in warm:
        c.close()
    wait_until(lambda: relay.fds() <= base_fds + 2, 10, "the warm-up connections to close")
    before = settled(relay.rss)
    conns = [relay.kept_alive() for _ in range(count)]
    after = settled(relay.rss)
    for c in conns:
        c.close()
    return before, after


def wave(relay, count):
    socks = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.connect(("127.0.0.1", relay.port))
            socks.append(s)
        # Every connection accepted (and held, or refused past the connection bound).
        settled(relay.fds, timeout=20, quiet=1.0)
        held = settled(relay.rss)
        peak_fds = relay.fds()
    finally:
        for s in socks:
            s.close()
    wait_until(lambda: relay.fds() <= base_fds + 1, 30, "the wave's connections to close")
    after = settled(relay.rss, timeout=15, quiet=1.0)
    return held, after, peak_fds - base_fds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--relay", default=str(ROOT / "build/vrx-relay"))
    parser.add_argument("--idle", type=int, default=1000, help="idle kept-alive TLS connections")
    parser.add_argument("--wave", type=int, default=19000, help="silent TCP connections per wave")
    parser.add_argument("--max-connections", type=int,
                        help="the relay's --api-max-connections (default: its own)")
    parser.add_argument("--nginx", action="store_true", help="measure nginx's idle connection too")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = parser.parse_args()

    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    waves = min(args.wave, hard - 200)

    global base_fds
    extra = ["--api-max-connections", str(args.max_connections)] if args.max_connections else []
    relay = Relay(args.relay, extra)
    try:
        base_fds = relay.fds()
        start = settled(relay.rss)
        before, after = idle_connections(relay, args.idle)
        per_idle = (after - before) / args.idle
        first = wave(relay, waves)
        second = wave(relay, waves)
        nginx_idle = None
        if args.nginx:
            nginx = Nginx(Path(relay.home) / "tls-cert.pem", Path(relay.home) / "tls-key.pem")
            try:
                base_fds = nginx.fds()
                before, after = idle_connections(nginx, args.idle)
                nginx_idle = round((after - before) / args.idle, 1)
            finally:
                nginx.stop()
    finally:
        relay.stop()
    figures = {
        "start_kib": start, "idle_connections": args.idle, "idle_kib_each": round(per_idle, 1),
        "wave": waves, "wave1_held_conns": first[2], "wave1_open_kib": first[0],
        "wave1_closed_kib": first[1], "wave2_held_conns": second[2], "wave2_open_kib": second[0],
        "wave2_closed_kib": second[1], "nginx_idle_kib_each": nginx_idle,
    }
    if args.json:
        print(json.dumps(figures))
        return
    mib = lambda k: f"{k / 1024:.1f} MiB"
    print(f"start: {mib(start)}")
    print(f"idle kept-alive TLS connection: {per_idle:.1f} KiB each ({args.idle} of them)")
    if nginx_idle is not None:
        print(f"nginx's idle kept-alive TLS connection: {nginx_idle:.1f} KiB each "
              f"({per_idle / nginx_idle:.2f}x for the relay)")
    for name, (held, closed, conns) in (("first", first), ("second", second)):
        print(f"{name} wave of {waves} silent connections ({conns} held): open {mib(held)}, "
              f"closed {mib(closed)}")


base_fds = 0

if __name__ == "__main__":
    sys.exit(main())
