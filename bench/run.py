#!/usr/bin/env python3
"""Side-by-side benchmarks of the relay against plain peers, run in one go.

Every figure is a ratio of runs made in this same run of the script, interleaved (medians of the
repetitions): the relay on each of its mesh engines (epoll, io_uring) against the ingest limits
(a read-and-discard sink on epoll and on io_uring) and the copying sink, against nginx serving the
same bytes for the API over HTTP/1.1 (wrk) and HTTP/2 (h2load), and the relay's frame accounting
against the literal per-target walk. API latency is measured while 500 nodes stream flat out.
System calls per frame come from a separate short run of each server under strace, never from
the timed runs. The results go to docs/performance.md with a chart, docs/performance.png.

Nothing is pinned but in the scaling part: server, load generator and client share the cores, as
on a busy host. The scaling part runs the servers with taskset on 1, 2, 4, 8 and all the CPUs the
run may use, the load and the API client on the others.
--smoke runs every part for a moment and checks only that each produces its figures.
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
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RELAY = SINK = MESHLOAD = ACCOUNTING = APIPROBE = Path()


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def thread_cpu_seconds(pid):
    """The CPU seconds of every thread of `pid` (ls /proc/PID/task), by thread ID."""
    seconds = {}
    for stat in Path(f"/proc/{pid}/task").glob("*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:  # the thread ended meanwhile
            continue
        seconds[int(stat.parent.name)] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return seconds


def cgroup_cpu_limit():
    """The tightest cgroup v2 cpu.max quota on this process's cgroup and those above it, in CPUs
    rounded up, or None; as src/platform/cpus.cpp reads it for the relay, bench/sink and meshload."""
    point = root = None
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        if "-" in fields and fields[fields.index("-") + 1:][:1] == ["cgroup2"]:
            root, point = fields[3], Path(fields[4])
            break
    cgroup = next((line[3:] for line in Path("/proc/self/cgroup").read_text().splitlines()
                   if line.startswith("0::")), None)
    root = root.rstrip("/") if root else root
    if point is None or cgroup is None or not (cgroup == root or cgroup.startswith(root + "/")):
        return None
    parts = [p for p in cgroup[len(root):].split("/") if p]
    limits = []
    for depth in range(len(parts), -1, -1):
        try:
            quota, period = (point.joinpath(*parts[:depth]) / "cpu.max").read_text().split()
            if quota != "max" and int(period) > 0:
                limits.append(max(1, -(-int(quota) // int(period))))
        except (OSError, ValueError):
            continue
    return min(limits) if limits else None


def usable_cpus():
    """The CPUs of this run's affinity mask, and how many of them it may use: as many, or fewer
    under a cgroup CPU quota."""
    cpus = sorted(os.sched_getaffinity(0))
    return cpus, min(len(cpus), cgroup_cpu_limit() or len(cpus))


def cpu_list(cpus):
    """taskset's list form: 0-3,8."""
    ranges, start = [], None
    for i, cpu in enumerate(cpus):
        if start is None:
            start = cpu
        if i + 1 == len(cpus) or cpus[i + 1] != cpu + 1:
            ranges.append(f"{start}-{cpu}" if cpu != start else f"{start}")
            start = None
    return ",".join(ranges)


def pinned(argv, cpus):
    """argv under `taskset -c` when `cpus` is given; taskset execs it, so the PID is the program's."""
    return (["taskset", "-c", cpu_list(cpus)] if cpus else []) + [str(a) for a in argv]


def peak_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


class Relay:
    """The relay executable with a data directory of its own, on ports the system picks."""

    def __init__(self, binary=None, engine=None, cpus=None):
        self.home = tempfile.mkdtemp(prefix="vrx-bench-")
        self.log = open(Path(self.home) / "relay.log", "w+")
        argv = [binary or RELAY, "--mesh-listen", "127.0.0.1:0", "--api-listen", "127.0.0.1:0",
                "--data-dir", self.home]
        if engine:
            argv += ["--mesh-io", engine]
        self.proc = subprocess.Popen(pinned(argv, cpus), stderr=self.log)
        wait_until(self.started, 20, "the relay to start")
        text = Path(self.log.name).read_text()
        self.mesh_addr = re.search(r"listening for mesh connections on (\S+)", text).group(1)
        self.api_port = int(re.search(r"relay API listening on \S+:(\d+)", text).group(1))
        self.token = (Path(self.home) / "api-token").read_text()
        self.tls = ssl.create_default_context()
        self.tls.check_hostname = False
        self.tls.verify_mode = ssl.CERT_NONE

    def started(self):
        if self.proc.poll() is not None:  # a flag it does not know, say
            raise RuntimeError(f"the relay exited with {self.proc.returncode}:\n"
                               + Path(self.log.name).read_text())
        return "api: relay API listening" in Path(self.log.name).read_text()

    def url(self, path):
        return f"https://127.0.0.1:{self.api_port}{path}"

    @property
    def cert(self):
        return Path(self.home) / "tls-cert.pem"

    @property
    def key(self):
        return Path(self.home) / "tls-key.pem"

    def get(self, path):
        req = urllib.request.Request(self.url(path),
                                     headers={"Authorization": f"Bearer {self.token}"})
        with urllib.request.urlopen(req, context=self.tls, timeout=10) as res:
            return res.read()

    def stats(self):
        return json.loads(self.get("/api/v1/relay/stats"))

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        if self.proc.wait(timeout=30) != 0:
            raise RuntimeError("the relay did not stop in order")
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


class Sink:
    """bench/sink: an ingest limit (kernel-side discard) on epoll or, with uring=True, on io_uring;
    with copy=True the copying variant."""

    def __init__(self, copy=False, uring=False, cpus=None):
        flags = (["--copy"] if copy else []) + (["--uring"] if uring else [])
        # On a port the system picks, read from its first line, which it writes once listening.
        self.proc = subprocess.Popen(pinned([SINK] + flags + ["127.0.0.1:0"], cpus),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        m = re.search(r"listening on (\S+) .*, (\d+) threads\)", line)
        if not m:
            raise RuntimeError(f"the sink did not start: {line}{self.proc.stderr.read()}")
        self.mesh_addr, self.threads = m.group(1), int(m.group(2))

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out, _ = self.proc.communicate(timeout=30)
        m = re.search(r"bytes=(\d+) reads=(\d+)", out)
        return int(m.group(1)), int(m.group(2))


def port_open(host, port):
    with socket.socket() as s:
        return s.connect_ex((host, port)) == 0


def free_port():
    """A loopback port nobody listens on, for nginx, which cannot report one that the system
    picked; a fixed one would meet the nginx of another run of this script."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def nginx_listening(nginx, port, work):
    if nginx.poll() is not None:  # the port was taken after all, say
        raise RuntimeError(f"nginx exited with {nginx.returncode}:\n"
                           + (work / "error.log").read_text(errors="replace"))
    return port_open("127.0.0.1", port)


def meshload(addr, nodes, mode, size, seconds, rate=None, background=False, cpus=None):
    argv = [MESHLOAD, "--addr", addr, "--nodes", nodes, "--mode", mode, "--size", size,
            "--duration", seconds, "--json", "--quiet", "--handshake-gap", "500"]
    if rate:
        argv += ["--rate", rate]
    proc = subprocess.Popen(pinned(argv, cpus), stdout=subprocess.PIPE, text=True)
    if background:
        return proc
    out, _ = proc.communicate(timeout=float(seconds) + 60)
    return json.loads(out)


# The servers of the ingest runs: the two limits first ("limit" is the epoll one, which every
# ratio divides by), then the copying sink, then the relay once per engine of --relay-engines.
SINKS = ("limit", "uring", "copy")
LABELS = {"limit": "epoll limit", "uring": "io_uring limit", "copy": "copying sink (epoll)",
          "relay_epoll": "relay, epoll", "relay_io_uring": "relay, io_uring", "relay": "relay",
          "baseline": "baseline relay"}
RELAY_KINDS = ()  # from --relay-engines
BASELINE = None  # --baseline: another relay build, run beside the others


def relay_kinds(engines):
    """The relay's rows for --relay-engines: relay_ENGINE runs it with --mesh-io ENGINE; "default"
    runs it without the flag (a build from before it), "none" not at all."""
    if engines == "none":
        return ()
    if engines == "default":
        return ("relay",)
    kinds = []
    for engine in engines.split(","):
        if engine not in ("epoll", "io_uring"):
            sys.exit(f"--relay-engines: unknown engine {engine!r}")
        kinds.append(f"relay_{engine}")
    return tuple(kinds)


def start_server(kind, cpus=None):
    if kind == "baseline":
        return Relay(BASELINE, cpus=cpus)
    if kind.startswith("relay"):
        return Relay(engine=kind.removeprefix("relay_") if kind != "relay" else None, cpus=cpus)
    return Sink(copy=kind == "copy", uring=kind == "uring", cpus=cpus)


def check_counted(server, load):
    """Waits until the server has counted every byte meshload sent and returns its frames (the
    relay's total_frames_recv) or None for a sink, whose totals come when it stops."""
    if isinstance(server, Relay):
        # Nothing is lost: the relay's receive total is exactly what was sent.
        wait_until(lambda: server.stats()["total_bytes_recv"] == load["bytes"], 10,
                   f"total_bytes_recv == {load['bytes']}")
        return server.stats()["total_frames_recv"]
    return None


def stop_server(server, load, frames):
    """Stops the server; returns its frames, for a sink its reads once it has checked that they
    hold every byte sent, the node IDs included."""
    if isinstance(server, Relay):
        server.stop()
        return frames
    received, reads = server.stop()
    sent = load["bytes"] + load["handshake_bytes"]
    if received != sent:
        raise RuntimeError(f"the sink read {received} bytes of {sent} sent")
    return reads


def ingest_run(kind, nodes, mode, size, rate, seconds, server_cpus=None, load_cpus=None):
    server = start_server(kind, server_cpus)
    before = cpu_seconds(server.proc.pid)
    load = meshload(server.mesh_addr, nodes, mode, size, seconds, rate, cpus=load_cpus)
    frames = check_counted(server, load)
    cpu = cpu_seconds(server.proc.pid) - before
    rss = peak_rss_kib(server.proc.pid)
    threads = server.threads if isinstance(server, Sink) else None
    frames = stop_server(server, load, frames)
    return {"bytes_per_second": load["bytes_per_second"], "bytes": load["bytes"],
            "cpu_per_gb": cpu / (load["bytes"] / 1e9) if load["bytes"] else 0.0,
            "us_per_frame": cpu / frames * 1e6 if frames else 0.0,
            "frames_per_second": frames / load["seconds"],
            "sent_frames_per_second": load["writes"] / load["seconds"], "rss_kib": rss,
            "late": load.get("late", 0), "cores_busy": cpu / load["seconds"], "threads": threads}


def syscall_run(kind, nodes, size, rate, seconds):
    """System calls per frame: strace -c -f counts the server's calls while it takes `seconds` of
    the paced load (attached once it listens, detached when meshload is done, so that neither its
    start nor its stop counts); divided by the frames (relay) or reads (sinks) it counted."""
    server = start_server(kind)
    out = Path(tempfile.mkstemp(prefix="vrx-strace-")[1])
    tracer = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out, "-p", str(server.proc.pid)],
                              stderr=subprocess.DEVNULL)
    wait_until(lambda: all_traced(server.proc.pid), 10, "strace to attach")
    load = meshload(server.mesh_addr, nodes, "paced", size, seconds, rate)
    tracer.send_signal(signal.SIGINT)  # detaches and writes the table
    tracer.wait(timeout=30)
    frames = stop_server(server, load, check_counted(server, load))
    calls = {}
    for line in out.read_text().splitlines():
        m = re.match(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
        if m and m.group(2) != "total":
            calls[m.group(2)] = int(m.group(1))
    out.unlink()
    if not calls or not frames:
        raise RuntimeError(f"strace counted no calls or {kind} no frames")
    top = sorted(calls.items(), key=lambda kv: -kv[1])[:3]
    return {"per_frame": sum(calls.values()) / frames, "frames": frames, "sent": load["writes"],
            "top": [(name, n / frames) for name, n in top]}


def all_traced(pid):
    """Every thread of `pid` has a tracer, but io_uring's workers, which no tracer may attach."""
    for status in Path(f"/proc/{pid}/task").glob("*/status"):
        text = status.read_text()
        if re.search(r"^TracerPid:\s+0$", text, re.M) and not re.search(r"^Name:\s+iou-", text, re.M):
            return False
    return True


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def bench_ingest(args):
    rows = []
    kinds = SINKS + RELAY_KINDS + (("baseline",) if BASELINE else ())
    for nodes, mode, size, rate in args.ingest:
        runs = {kind: [] for kind in kinds}
        for _ in range(args.reps):
            for kind in kinds:  # side by side, interleaved
                runs[kind].append(ingest_run(kind, nodes, mode, size, rate, args.seconds))
        row = {"nodes": nodes, "mode": mode, "size": size, "rate": rate, "kinds": kinds}
        for kind in runs:
            for key in ("bytes_per_second", "cpu_per_gb", "us_per_frame", "frames_per_second",
                        "sent_frames_per_second", "late", "rss_kib"):
                row[f"{kind}_{key}"] = median_of(runs[kind], key)
        for kind in kinds:
            row[f"{kind}_throughput_ratio"] = row[f"{kind}_bytes_per_second"] / row["limit_bytes_per_second"]
            row[f"{kind}_cpu_ratio"] = row[f"{kind}_cpu_per_gb"] / row["limit_cpu_per_gb"] \
                if row["limit_cpu_per_gb"] else 0.0
        # The io_uring relay has a limit of its own engine's kind too.
        if "relay_io_uring" in kinds and row["uring_cpu_per_gb"]:
            row["relay_io_uring_uring_cpu_ratio"] = row["relay_io_uring_cpu_per_gb"] / row["uring_cpu_per_gb"]
        row["offered_frames_per_second"] = nodes * rate if rate else None
        if mode == "paced":
            # Separate from the timed runs above: the tracer slows what it traces.
            for kind in kinds:
                row[f"{kind}_syscalls"] = syscall_run(kind, nodes, size, rate, args.strace_seconds)
        rows.append(row)
        print(f"ingest {nodes:>4} nodes {mode:<5}: limit {row['limit_bytes_per_second'] / 1e6:.1f} MB/s, "
              f"{row['limit_cpu_per_gb']:.2f} s CPU/GB", flush=True)
        for kind in kinds[1:]:
            line = (f"    {LABELS[kind]:<22} / epoll limit: throughput {row[f'{kind}_throughput_ratio']:.3f}, "
                    f"CPU/GB {row[f'{kind}_cpu_ratio']:.2f}; {row[f'{kind}_us_per_frame']:.2f} us CPU per frame")
            if kind == "relay_io_uring" and "relay_io_uring_uring_cpu_ratio" in row:
                line += f"; CPU/GB / io_uring limit {row['relay_io_uring_uring_cpu_ratio']:.2f}"
            print(line, flush=True)
        for kind in kinds:
            if f"{kind}_syscalls" in row:
                sc = row[f"{kind}_syscalls"]
                print(f"    {LABELS[kind]:<22} system calls per frame {sc['per_frame']:.3f} ("
                      + ", ".join(f"{name} {n:.3f}" for name, n in sc["top"]) + ")", flush=True)
    return rows


def bench_accounting(args):
    out = Path(tempfile.mkstemp(suffix=".json")[1])
    subprocess.run([ACCOUNTING, f"--benchmark_min_time={args.bench_min_time}",
                    f"--benchmark_repetitions={args.reps}", "--benchmark_report_aggregates_only=true",
                    f"--benchmark_out={out}", "--benchmark_out_format=json"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = json.loads(out.read_text())["benchmarks"]
    out.unlink()
    table = {}
    medians = any(b.get("aggregate_name") == "median" for b in results)
    for b in results:
        if medians and b.get("aggregate_name") != "median":
            continue
        name, size = b["run_name"].split("/")
        table.setdefault(int(size), {})[name] = b["cpu_time"]
    rows = [{"segment": size, "relay_ns": t["BM_RelayAccounting"], "walk_ns": t["BM_LiteralWalk"],
             "ratio": t["BM_LiteralWalk"] / t["BM_RelayAccounting"]} for size, t in sorted(table.items())]
    for r in rows:
        print(f"accounting segment {r['segment']:>3}: relay {r['relay_ns']:.1f} ns, walk {r['walk_ns']:.1f} ns, "
              f"walk/relay {r['ratio']:.1f}", flush=True)
    return rows


NGINX_CONF = """worker_processes 1;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  # Connections are never closed after so many requests: the relay does not, and h2load does not
  # open new ones in its timed phase.
  keepalive_requests 100000000;
  client_body_temp_path {dir}; proxy_temp_path {dir}; fastcgi_temp_path {dir};
  uwsgi_temp_path {dir}; scgi_temp_path {dir};
  server {{
    listen 127.0.0.1:{port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256;
    ssl_conf_command Ciphersuites TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256;
    location = /health {{ default_type application/json; alias {dir}/health; }}
    location = /api/v1/relay/nodes {{ default_type application/json; alias {dir}/nodes; }}
  }}
}}
"""


def wrk(url, token, seconds, connections, latency=False, threads=1, cpus=None):
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "-H", f"Authorization: Bearer {token}"]
    if latency:
        argv.append("--latency")
    out = subprocess.run(pinned(argv + [url], cpus), capture_output=True, text=True, check=True,
                         timeout=seconds + 60).stdout
    result = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))}
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError(f"wrk saw errors:\n{out}")
    if latency:
        for pct in ("50", "99"):
            m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
            value = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
            result[f"p{pct}_ms"] = value
    return result


def h2load(url, token, seconds, connections, streams, threads=1, cpus=None):
    """h2load over HTTP/2: `threads` threads, `connections` connections of `streams` streams each."""
    argv = ["h2load", f"-t{threads}", f"-c{connections}", f"-m{streams}", f"-D{seconds}", "--warm-up-time=1",
            "-H", f"authorization: Bearer {token}", url]
    out = subprocess.run(pinned(argv, cpus), capture_output=True, text=True, check=True,
                         timeout=seconds + 60).stdout
    # Requests still in flight when the time is up count as done without a status.
    done = re.search(r"requests: \d+ total, \d+ started, \d+ done, \d+ succeeded, (\d+) failed, (\d+) errored", out)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if not done or not codes or int(codes.group(1)) == 0 or any(
            int(n) for n in done.groups() + codes.groups()[1:]):
        raise RuntimeError(f"h2load saw errors:\n{out}")
    if "h2" not in re.search(r"Application protocol: (\S+)", out).group(1):
        raise RuntimeError(f"h2load did not speak HTTP/2:\n{out}")
    return {"rps": float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))}


def probe(relay, mode, seconds, interval_ms=50, cpus=None):
    """apiprobe: one /api/v1/relay/stats request every `interval_ms`, on one kept-alive connection
    or on a fresh TLS connection each."""
    argv = [APIPROBE, "--port", relay.api_port, "--token", relay.token, "--path", "/api/v1/relay/stats",
            "--interval-ms", interval_ms, "--duration", seconds, "--mode", mode]
    return subprocess.Popen(pinned(argv, cpus), stdout=subprocess.PIPE, text=True)


def probe_result(proc):
    out, _ = proc.communicate(timeout=120)
    result = json.loads(out)
    if result["failed"]:
        raise RuntimeError(f"apiprobe saw failures: {result}")
    return result


def bench_api(args):
    relay = Relay()
    holder = meshload(relay.mesh_addr, args.api_nodes, "paced", 16, 3600, rate=1, background=True)
    try:
        wait_until(lambda: relay.stats()["connected_nodes"] == args.api_nodes, 30,
                   f"{args.api_nodes} registered nodes")
        work = Path(tempfile.mkdtemp(prefix="vrx-nginx-"))
        (work / "health").write_bytes(relay.get("/health"))
        nodes_body = relay.get("/api/v1/relay/nodes")
        (work / "nodes").write_bytes(nodes_body)
        nginx_port = free_port()
        (work / "nginx.conf").write_text(NGINX_CONF.format(dir=work, port=nginx_port,
                                                           cert=relay.cert, key=relay.key))
        nginx = subprocess.Popen(["nginx", "-c", work / "nginx.conf", "-p", work],
                                 stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: nginx_listening(nginx, nginx_port, work), 10, "nginx to listen")
            rows = []
            for path in ("/health", "/api/v1/relay/nodes"):
                runs = {"relay": [], "nginx": []}
                for _ in range(args.reps):
                    runs["relay"].append(wrk(relay.url(path), relay.token, args.seconds,
                                             args.wrk_connections))
                    runs["nginx"].append(wrk(f"https://127.0.0.1:{nginx_port}{path}", relay.token,
                                             args.seconds, args.wrk_connections))
                row = {"path": path, "relay_rps": median_of(runs["relay"], "rps"),
                       "nginx_rps": median_of(runs["nginx"], "rps"),
                       "body_bytes": len(nodes_body) if path != "/health" else (work / "health").stat().st_size}
                row["ratio"] = row["relay_rps"] / row["nginx_rps"]
                rows.append(row)
                print(f"api {path}: relay {row['relay_rps']:.0f} req/s, nginx {row['nginx_rps']:.0f} req/s, "
                      f"ratio {row['ratio']:.3f}", flush=True)
            for path in ("/health", "/api/v1/relay/nodes"):
                runs = {"relay": [], "nginx": []}
                for _ in range(args.reps):
                    runs["relay"].append(h2load(relay.url(path), relay.token, args.seconds,
                                                args.h2_connections, args.h2_streams))
                    runs["nginx"].append(h2load(f"https://127.0.0.1:{nginx_port}{path}", relay.token,
                                                args.seconds, args.h2_connections, args.h2_streams))
                row = {"path": path, "protocol": "h2", "relay_rps": median_of(runs["relay"], "rps"),
                       "nginx_rps": median_of(runs["nginx"], "rps"),
                       "body_bytes": rows[len(rows) - 2]["body_bytes"]}
                row["ratio"] = row["relay_rps"] / row["nginx_rps"]
                rows.append(row)
                print(f"api h2 {path}: relay {row['relay_rps']:.0f} req/s, nginx {row['nginx_rps']:.0f} req/s, "
                      f"ratio {row['ratio']:.3f}", flush=True)
        finally:
            nginx.send_signal(signal.SIGQUIT)
            nginx.wait(timeout=10)
            shutil.rmtree(work, ignore_errors=True)
        holder.send_signal(signal.SIGINT)
        holder.communicate(timeout=30)

        # Latency of the stats endpoint, idle and while the nodes stream at full speed: a kept-
        # alive connection and a fresh TLS connection per request, probed at the same time.
        lat = {(state, mode): [] for state in ("idle", "loaded") for mode in ("keepalive", "fresh")}
        for _ in range(args.reps):
            probes = {mode: probe(relay, mode, args.probe_seconds) for mode in ("keepalive", "fresh")}
            for mode, proc in probes.items():
                lat[("idle", mode)].append(probe_result(proc))
            load = meshload(relay.mesh_addr, args.api_nodes, "bulk", 65536, args.probe_seconds + 3,
                            background=True)
            wait_until(lambda: relay.stats()["connected_nodes"] == args.api_nodes, 30,
                       f"{args.api_nodes} streaming nodes")
            time.sleep(1.0)  # let the load reach full speed before measuring under it
            probes = {mode: probe(relay, mode, args.probe_seconds) for mode in ("keepalive", "fresh")}
            for mode, proc in probes.items():
                lat[("loaded", mode)].append(probe_result(proc))
            load.communicate(timeout=args.probe_seconds + 60)
        latency = {f"{state}_{mode}": {p: median_of(v, p) for p in ("p50_ms", "p99_ms", "max_ms")}
                   for (state, mode), v in lat.items()}
        for key, v in latency.items():
            print(f"api latency /stats {key}: p50 {v['p50_ms']:.2f} ms, p99 {v['p99_ms']:.2f} ms", flush=True)
        return rows, latency
    finally:
        if holder.poll() is None:
            holder.kill()
        relay.stop()


def bench_memory(args):
    relay = Relay()
    meshload(relay.mesh_addr, args.api_nodes, "bulk", 65536, args.seconds)
    streaming = peak_rss_kib(relay.proc.pid)
    relay.stop()

    relay = Relay()
    base = peak_rss_kib(relay.proc.pid)
    sockets = []
    try:
        for _ in range(args.handshake_conns):
            s = socket.socket()
            host, port = relay.mesh_addr.rsplit(":", 1)
            s.connect((host, int(port)))
            sockets.append(s)
        wait_until(lambda: Path(relay.log.name).read_text().count("relay: new connection") >=
                   args.handshake_conns, 30, "every connection to be accepted")
        waiting = peak_rss_kib(relay.proc.pid)
    finally:
        for s in sockets:
            s.close()
        relay.stop()
    result = {"streaming_kib": streaming, "handshake_kib": waiting, "idle_kib": base}
    print(f"memory: {args.api_nodes} nodes streaming {streaming / 1024:.1f} MiB, "
          f"{args.handshake_conns} in handshake {waiting / 1024:.1f} MiB", flush=True)
    return result


# The per-core part: nginx in one process (no master), so that its one PID is the server whose
# CPU and memory are measured and the one the script stops.
NGINX_ONE_PROCESS = "master_process off;\nworker_rlimit_nofile 8192;\n"


def vm_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Nginx:
    """nginx serving `files` (path -> bytes) as the relay's answers, on a free loopback port with
    the relay's certificate, everything it writes in a temporary directory; under taskset."""

    def __init__(self, files, cert, key, cpus=None, one_process=False):
        self.work = Path(tempfile.mkdtemp(prefix="vrx-nginx-"))
        (self.work / "health").write_bytes(files["/health"])
        (self.work / "nodes").write_bytes(files["/api/v1/relay/nodes"])
        self.port = free_port()
        conf = NGINX_CONF.format(dir=self.work, port=self.port, cert=cert, key=key)
        (self.work / "nginx.conf").write_text((NGINX_ONE_PROCESS if one_process else "") + conf)
        self.proc = subprocess.Popen(pinned(["nginx", "-c", self.work / "nginx.conf", "-p", self.work], cpus),
                                     stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: nginx_listening(self.proc, self.port, self.work), 10, "nginx to listen")
        except Exception:
            self.stop()
            raise

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # graceful: ends once its connections are done
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def tls_client_context():
    tls = ssl.create_default_context()
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    tls.set_alpn_protocols(["http/1.1"])
    return tls


def read_answer(conn):
    """Reads one HTTP/1.1 answer with a Content-Length from `conn`; its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError("the server closed before answering")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise RuntimeError("the server closed within an answer")
        body += chunk
    return int(head.split()[1])


def idle_tls_rss(pid, port, token, count, deadline_s=120):
    """RSS per idle kept-alive TLS connection of the server `pid`: up to `count` connections
    opened, handshaken and asked /health once, then left idle; (VmRSS with them - before) / the
    connections held, in KiB. A server that bounds its connections may refuse or close those past
    its bound: the opening stops at the first such one, and the figure is over those it kept.
    The client sockets are closed with a reset, so that no port of loopback stays in TIME_WAIT."""
    tls = tls_client_context()
    request = (f"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n\r\n").encode()
    # A first connection, so that what every server allocates once (session caches, the first
    # handshake's tables) is in the baseline.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with tls.wrap_socket(raw) as conn:
            conn.sendall(request)
            read_answer(conn)
    time.sleep(0.5)  # not a synchronisation: lets the server free the connection before the baseline
    before = vm_rss_kib(pid)
    conns = []
    began = time.monotonic()
    try:
        for _ in range(count):
            if time.monotonic() - began > deadline_s:
                raise RuntimeError(f"opening {count} idle TLS connections took over {deadline_s} s")
            raw = socket.socket()
            try:
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                raw.settimeout(10)
                raw.connect(("127.0.0.1", port))
                conn = tls.wrap_socket(raw)
                conn.sendall(request)
                status = read_answer(conn)
            except (OSError, RuntimeError):  # refused, closed or held back past a bound
                raw.close()
                break
            conns.append(conn)
            if status != 200:
                raise RuntimeError(f"an idle connection's request got {status}")
        if len(conns) < max(1, count // 2):
            raise RuntimeError(f"only {len(conns)} of {count} idle TLS connections were served")
        after = vm_rss_kib(pid)
    finally:
        for conn in conns:
            conn.close()
    return {"before_kib": before, "after_kib": after, "held": len(conns),
            "per_conn_kib": (after - before) / len(conns)}


def silent_wave_rss(pid, port, count, deadline_s=90):
    """VmRSS of the server `pid` before, with and after `count` silent TCP connections (no byte
    sent) opened at once and closed, each wait bounded by `deadline_s`. Closed with a reset: no
    TIME_WAIT left on loopback's ports."""
    start = vm_rss_kib(pid)
    base_fds = open_fds(pid)
    socks = []
    began = time.monotonic()
    try:
        for _ in range(count):
            if time.monotonic() - began > deadline_s:
                raise RuntimeError(f"opening {count} silent connections took over {deadline_s} s")
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", port))
            except OSError:  # refused, or the backlog full behind a bound: the wave ends there
                s.close()
                break
            socks.append(s)
        # Accepted once the server holds a descriptor for most of them; a server that bounds its
        # connections may refuse or hold back the rest, so the wait ends at its deadline anyway.
        accepted = time.monotonic() + 20
        while time.monotonic() < accepted and open_fds(pid) < base_fds + len(socks):
            time.sleep(0.1)
        held_fds = open_fds(pid) - base_fds
        peak = vm_rss_kib(pid)
    finally:
        for s in socks:
            s.close()
    closed = time.monotonic() + 30
    while time.monotonic() < closed and open_fds(pid) > base_fds + 5:
        time.sleep(0.1)
    time.sleep(1.0)  # not a synchronisation: lets the server return what it frees before reading
    end = vm_rss_kib(pid)
    return {"start_kib": start, "peak_kib": peak, "end_kib": end, "held": held_fds, "opened": len(socks)}


def percore_cpus():
    """The relay's CPU, nginx's CPU and the load's: the first two of the mask, the rest; with too
    few CPUs they share."""
    cpus, usable = usable_cpus()
    cpus = cpus[:usable]
    if len(cpus) >= 3:
        return [cpus[0]], [cpus[1]], cpus[2:]
    return cpus[:1], cpus[:1], cpus


PERCORE_CASES = (("h1", "/api/v1/relay/nodes"), ("h2", "/api/v1/relay/nodes"), ("h2", "/health"),
                 ("h1", "/health"))
PERCORE_GOALS = {("h1", "/api/v1/relay/nodes"): 1.0, ("h2", "/api/v1/relay/nodes"): 1.0,
                 ("h2", "/health"): 2.0}


def bench_percore(args):
    """Requests/s of the relay and nginx, each pinned to a core of its own, serving the same
    bytes over TLS, interleaved; then the RSS of an idle kept-alive TLS connection of each, and
    the relay's RSS after a wave of silent connections. With --baseline, that relay build runs
    beside them on the relay's core, with nodes of its own, in the throughput runs."""
    relay_cpus, nginx_cpus, load_cpus = percore_cpus()
    threads = max(1, min(len(load_cpus), args.percore_load_threads))
    relay = Relay(cpus=relay_cpus)
    holder = meshload(relay.mesh_addr, args.api_nodes, "paced", 16, 3600, rate=1, background=True,
                      cpus=load_cpus)
    nginx = base = base_holder = None
    try:
        if BASELINE:
            base = Relay(BASELINE, cpus=relay_cpus)
            base_holder = meshload(base.mesh_addr, args.api_nodes, "paced", 16, 3600, rate=1,
                                   background=True, cpus=load_cpus)
        for r in (relay, base) if base else (relay,):
            wait_until(lambda: r.stats()["connected_nodes"] == args.api_nodes, 30,
                       f"{args.api_nodes} registered nodes")
        files = {path: relay.get(path) for path in ("/health", "/api/v1/relay/nodes")}
        nginx = Nginx(files, relay.cert, relay.key, cpus=nginx_cpus, one_process=True)
        servers = {"relay": (relay.proc.pid, relay.url, relay.api_port, relay.token),
                   "nginx": (nginx.proc.pid, nginx.url, nginx.port, relay.token)}
        if base:
            servers["baseline"] = (base.proc.pid, base.url, base.api_port, base.token)
        rows = []
        for protocol, path in PERCORE_CASES:
            runs = {name: [] for name in servers}
            for _ in range(args.reps):
                for name, (pid, url, _port, token) in servers.items():  # side by side, interleaved
                    before, began = cpu_seconds(pid), time.monotonic()
                    if protocol == "h1":
                        run = wrk(url(path), token, args.seconds, args.wrk_connections,
                                  threads=threads, cpus=load_cpus)
                    else:
                        run = h2load(url(path), token, args.seconds, max(threads, args.h2_connections),
                                     args.h2_streams, threads=threads, cpus=load_cpus)
                    run["busy"] = (cpu_seconds(pid) - before) / (time.monotonic() - began)
                    runs[name].append(run)
            row = {"protocol": protocol, "path": path, "body_bytes": len(files[path]),
                   "relay_rps": median_of(runs["relay"], "rps"), "nginx_rps": median_of(runs["nginx"], "rps"),
                   "relay_busy": median_of(runs["relay"], "busy"), "nginx_busy": median_of(runs["nginx"], "busy"),
                   "goal": PERCORE_GOALS.get((protocol, path))}
            row["ratio"] = ratio(row["relay_rps"], row["nginx_rps"])
            if base:
                row["baseline_rps"] = median_of(runs["baseline"], "rps")
                row["baseline_ratio"] = ratio(row["baseline_rps"], row["nginx_rps"])
            rows.append(row)
            print(f"percore {'HTTP/2' if protocol == 'h2' else 'HTTP/1.1'} {path}: relay {row['relay_rps']:.0f} "
                  f"req/s, nginx {row['nginx_rps']:.0f} req/s, relay / nginx {row['ratio']:.3f}"
                  + (f" (goal >= {row['goal']:.1f})" if row["goal"] else "")
                  + (f"; baseline relay {row['baseline_rps']:.0f} req/s, / nginx {row['baseline_ratio']:.3f}"
                     if base else "")
                  + f"; cores busy: relay {row['relay_busy']:.2f}, nginx {row['nginx_busy']:.2f}", flush=True)
        for h in (holder, base_holder) if base_holder else (holder,):
            h.send_signal(signal.SIGINT)
            h.communicate(timeout=30)
        if base:
            base.stop()
            base = None
            del servers["baseline"]

        idle = {name: idle_tls_rss(pid, port, token, args.idle_conns)
                for name, (pid, _url, port, token) in servers.items()}
        idle_ratio = ratio(idle["relay"]["per_conn_kib"], idle["nginx"]["per_conn_kib"])
        print(f"percore idle TLS connection ({idle['relay']['held']} relay, {idle['nginx']['held']} nginx of "
              f"{args.idle_conns}): relay {idle['relay']['per_conn_kib']:.1f} KiB, "
              f"nginx {idle['nginx']['per_conn_kib']:.1f} KiB, relay / nginx {idle_ratio:.2f} (goal <= 1.5)",
              flush=True)
        nginx.stop()
        nginx = None
        wave = silent_wave_rss(relay.proc.pid, relay.api_port, args.wave_conns)
        print(f"percore silent wave ({wave['opened']} of {args.wave_conns} opened, {wave['held']} held): relay RSS {wave['start_kib'] / 1024:.1f} "
              f"-> {wave['peak_kib'] / 1024:.1f} -> {wave['end_kib'] / 1024:.1f} MiB after they closed "
              f"(goal: within 100 MiB of the start)", flush=True)
        return {"rows": rows, "idle": idle, "idle_ratio": idle_ratio, "wave": wave,
                "cpus": {"relay": cpu_list(relay_cpus), "nginx": cpu_list(nginx_cpus), "load": cpu_list(load_cpus)},
                "threads": threads}
    finally:
        if nginx is not None:
            nginx.stop()
        for h in (holder, base_holder):
            if h is not None and h.poll() is None:
                h.kill()
                h.communicate()
        if base is not None:
            base.stop()
        relay.stop()


def met(ok):
    return "met" if ok else "**not met**"


PERCORE_START = "<!-- percore: written by bench/run.py -->"
PERCORE_END = "<!-- /percore -->"


def percore_section(args, percore):
    """The API-per-core section, between its markers, so that `--only percore --write` can replace
    it alone."""
    relay_build = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                                 capture_output=True, text=True).stdout.strip() or "unknown"
    cpus, idle, wave = percore["cpus"], percore["idle"], percore["wave"]
    lines = [
        PERCORE_START,
        "## API per core against nginx",
        "",
        f"Run: {time.strftime('%Y-%m-%d %H:%M %Z')}, relay built from `{relay_build}`; load average "
        f"{os.getloadavg()[0]:.1f} at the end.",
    ] + ([args.label] if args.label else []) + [
        "",
        f"Pinned: the relay under `taskset -c {cpus['relay']}`, nginx (one process: `master_process off`) under",
        f"`taskset -c {cpus['nginx']}`, the load generators and meshload on `{cpus['load']}`. nginx serves files",
        f"byte-identical to the relay's answers, taken with {args.api_nodes} nodes registered, over TLS with the",
        "relay's own certificate (ECDSA P-384), the same versions and suites. HTTP/1.1: `wrk`",
        f"({percore['threads']} threads, {args.wrk_connections} keep-alive connections); HTTP/2: `h2load` "
        f"({percore['threads']} threads, {max(percore['threads'], args.h2_connections)} connections",
        f"of {args.h2_streams} concurrent streams, after a 1 s warm-up). Each figure is the median of {args.reps} "
        f"interleaved runs of {args.seconds} s;",
        "\"cores busy\" is each server's CPU seconds per second of its runs, warm-up and all (1.00: its core",
        "was saturated).",
        "",
        "| protocol | path | body bytes | relay req/s | nginx req/s | relay / nginx | goal | cores busy: relay, nginx |",
        "|---|---|---:|---:|---:|---:|---|---|",
    ]
    for r in percore["rows"]:
        goal = f">= {r['goal']:.1f}x, {met(r['ratio'] >= r['goal'])}" if r["goal"] else ""
        lines.append(f"| {'HTTP/2' if r['protocol'] == 'h2' else 'HTTP/1.1'} | {r['path']} | {r['body_bytes']} | "
                     f"{r['relay_rps']:.0f} | {r['nginx_rps']:.0f} | {r['ratio']:.3f} | {goal} | "
                     f"{r['relay_busy']:.2f}, {r['nginx_busy']:.2f} |")
    if "baseline_rps" in percore["rows"][0]:
        lines += ["", "A baseline relay build (`--baseline`) ran in the same runs, on the relay's core: "
                  + "; ".join(f"{'HTTP/2' if r['protocol'] == 'h2' else 'HTTP/1.1'} {r['path']} "
                              f"{r['baseline_rps']:.0f} req/s, / nginx {r['baseline_ratio']:.3f}"
                              for r in percore["rows"]) + "."]
    lines += [
        "",
        f"Memory: {args.idle_conns} kept-alive TLS connections, each after its handshake and one `/health` request,",
        "left idle; the server's VmRSS with them less VmRSS before them, per connection held (a server",
        "that bounds its connections keeps fewer). Then up to",
        f"{args.wave_conns} TCP connections that send nothing, opened at once to the relay's API port and closed;",
        "the relay's VmRSS before, with them (\"held\": descriptors it had open for them), and a second",
        "after the last has closed.",
        "",
        "| figure | relay | nginx | relay / nginx | goal |",
        "|---|---:|---:|---:|---|",
        f"| RSS per idle TLS connection, KiB ({idle['relay']['held']} and {idle['nginx']['held']} held) | "
        f"{idle['relay']['per_conn_kib']:.1f} | "
        f"{idle['nginx']['per_conn_kib']:.1f} | {percore['idle_ratio']:.2f} | <= 1.5x, "
        f"{met(percore['idle_ratio'] <= 1.5)} |",
        f"| RSS before / with / after the silent wave, MiB ({wave['opened']} opened, {wave['held']} held at once) | "
        f"{wave['start_kib'] / 1024:.1f} / {wave['peak_kib'] / 1024:.1f} / {wave['end_kib'] / 1024:.1f} | | | "
        f"after within 100 MiB of before, {met(wave['end_kib'] - wave['start_kib'] <= 100 * 1024)} |",
        "",
        "Reproduce this section alone: `python3 bench/run.py --only percore --write`.",
        PERCORE_END,
    ]
    return lines


def write_marked_section(lines, start_marker, end_marker, before, what):
    """Replaces the section between the two markers of docs/performance.md, or puts it before the
    heading `before` (at the end when there is none)."""
    doc = ROOT / "docs" / "performance.md"
    text = doc.read_text()
    section = "\n".join(lines)
    start, end = text.find(start_marker), text.find(end_marker)
    heading = f"\n## {before}\n"
    if start >= 0 and end > start:
        text = text[:start] + section + text[end + len(end_marker):]
    elif heading in text:
        text = text.replace(heading, "\n" + section + "\n" + heading, 1)
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    doc.write_text(text)
    print(f"wrote the {what} section of {doc}")


def write_percore_section(args, percore):
    write_marked_section(percore_section(args, percore), PERCORE_START, PERCORE_END, "Memory", "per-core")


# The scaling part: the servers of its ingest runs, and the loads.
SCALING_PACED = ("limit", "uring", "relay_io_uring", "relay_epoll")
SCALING_BULK = ("limit", "uring", "relay_io_uring", "relay_epoll")
# A thread that used at least this share of a core over the loaded window counts as busy.
BUSY_SHARE = 0.10


def scaling_points(args):
    """The core counts of the scaling part: 1, 2, 4, 8 and all usable (or --cores), each at most
    what the run may use, without repeats."""
    cpus, usable = usable_cpus()
    wanted = [int(k) for k in args.cores.split(",")] if args.cores else [1, 2, 4, 8, usable]
    if any(k < 1 for k in wanted):
        sys.exit("--cores: counts start at 1")
    return cpus, usable, sorted({min(k, usable) for k in wanted})


def split_cpus(cpus, usable, k):
    """The servers' CPUs (the first k of the mask) and the load's: the rest of the usable ones,
    or, when none remain, the servers' own."""
    rest = cpus[k:usable]
    return cpus[:k], rest if rest else cpus[:k]


def scaling_api(args, server_cpus, load_cpus):
    """API latency of one relay (its own choice of engine) idle and under bulk load from
    args.api_nodes nodes, both probes at once; and its threads under that load."""
    relay = Relay(cpus=server_cpus)
    load = None
    try:
        idle_threads = len(thread_cpu_seconds(relay.proc.pid))
        probes = {mode: probe(relay, mode, args.scale_probe_seconds, args.scale_probe_interval, load_cpus)
                  for mode in ("keepalive", "fresh")}
        idle = {mode: probe_result(proc) for mode, proc in probes.items()}

        # The load outlasts the probes: it is up and streaming before they start, and the probes
        # must end before it does.
        load = meshload(relay.mesh_addr, args.api_nodes, "bulk", 65536, args.scale_probe_seconds + 4,
                        background=True, cpus=load_cpus)
        wait_until(lambda: streaming(relay, args.api_nodes), 30, f"{args.api_nodes} streaming nodes")
        threads_before, cpu_before, began = thread_cpu_seconds(relay.proc.pid), cpu_seconds(relay.proc.pid), \
            time.monotonic()
        probes = {mode: probe(relay, mode, args.scale_probe_seconds, args.scale_probe_interval, load_cpus)
                  for mode in ("keepalive", "fresh")}
        most_threads = 0
        while any(proc.poll() is None for proc in probes.values()):
            most_threads = max(most_threads, len(thread_cpu_seconds(relay.proc.pid)))
            time.sleep(0.2)  # sampling the thread count, not waiting for anything
        threads_after, cpu_after, ended = thread_cpu_seconds(relay.proc.pid), cpu_seconds(relay.proc.pid), \
            time.monotonic()
        if load.poll() is not None:
            raise RuntimeError("the mesh load ended before the probes did")
        loaded = {mode: probe_result(proc) for mode, proc in probes.items()}
        load.communicate(timeout=args.scale_probe_seconds + 60)
        load = None
        window = ended - began
        used = [sec - threads_before.get(tid, 0.0) for tid, sec in threads_after.items()]
        result = {"threads_idle": idle_threads, "threads_loaded": max(most_threads, len(threads_after)),
                  "threads_ran": sum(1 for sec in used if sec > 0),
                  "threads_busy": sum(1 for sec in used if sec >= BUSY_SHARE * window),
                  "cores_busy": (cpu_after - cpu_before) / window}
        for mode in ("keepalive", "fresh"):
            result[f"idle_{mode}_p99_ms"] = idle[mode]["p99_ms"]
            result[f"loaded_{mode}_p99_ms"] = loaded[mode]["p99_ms"]
            result[f"{mode}_ratio"] = ratio(loaded[mode]["p99_ms"], idle[mode]["p99_ms"])
            result[f"{mode}_samples"] = min(len_ok(idle[mode]), len_ok(loaded[mode]))
        return result
    finally:
        if load is not None and load.poll() is None:
            load.kill()
            load.communicate()
        relay.stop()


def ratio(a, b):
    """a / b, or 0 where b is 0: a short run's CPU can stay below the clock tick."""
    return a / b if b else 0.0


def streaming(relay, nodes):
    stats = relay.stats()
    return stats["connected_nodes"] == nodes and stats["total_bytes_recv"] > 0


def len_ok(probed):
    return probed["requests"] - probed["failed"]


def bench_scaling(args):
    cpus, usable, points = scaling_points(args)
    began, load_before = time.monotonic(), os.getloadavg()[0]
    rows = []
    for k in points:
        server_cpus, load_cpus = split_cpus(cpus, usable, k)
        row = {"cores": k, "server_cpus": cpu_list(server_cpus), "load_cpus": cpu_list(load_cpus),
               "shared": server_cpus == load_cpus}
        for mode, kinds, nodes, size, rate in (("paced", SCALING_PACED, 500, 1400, 100),
                                               ("bulk", SCALING_BULK, 500, 65536, None)):
            nodes = min(nodes, args.scale_nodes)
            runs = {kind: [] for kind in kinds}
            for _ in range(args.scale_reps):
                for kind in kinds:  # side by side, interleaved
                    runs[kind].append(ingest_run(kind, nodes, mode, size, rate, args.scale_seconds,
                                                 server_cpus, load_cpus))
            for kind in kinds:
                for key in ("bytes_per_second", "cpu_per_gb", "late", "cores_busy"):
                    row[f"{mode}_{kind}_{key}"] = median_of(runs[kind], key)
                if not kind.startswith("relay"):
                    row[f"{mode}_{kind}_threads"] = runs[kind][0]["threads"]
            row[f"{mode}_nodes"] = nodes
        row.update(scaling_api(args, server_cpus, load_cpus))
        for kind in ("relay_io_uring", "relay_epoll"):
            row[f"paced_{kind}_epoll_ratio"] = ratio(row[f"paced_{kind}_cpu_per_gb"], row["paced_limit_cpu_per_gb"])
            row[f"bulk_{kind}_ratio"] = ratio(row[f"bulk_{kind}_bytes_per_second"], row["bulk_limit_bytes_per_second"])
        row["bulk_relay_io_uring_uring_ratio"] = ratio(row["bulk_relay_io_uring_bytes_per_second"],
                                                       row["bulk_uring_bytes_per_second"])
        row["paced_relay_io_uring_uring_ratio"] = ratio(row["paced_relay_io_uring_cpu_per_gb"],
                                                        row["paced_uring_cpu_per_gb"])
        rows.append(row)
        print(f"scaling {k:>2} cores (servers on {row['server_cpus']}, load on {row['load_cpus']}): "
              f"paced CPU/GB io_uring relay / io_uring limit {row['paced_relay_io_uring_uring_ratio']:.2f}, "
              f"/ epoll limit {row['paced_relay_io_uring_epoll_ratio']:.2f}, epoll relay / epoll limit "
              f"{row['paced_relay_epoll_epoll_ratio']:.2f}; bulk MB/s / epoll limit: io_uring relay "
              f"{row['bulk_relay_io_uring_ratio']:.3f}, epoll relay {row['bulk_relay_epoll_ratio']:.3f}, io_uring relay / "
              f"io_uring limit {row['bulk_relay_io_uring_uring_ratio']:.3f} "
              f"(limit {row['bulk_limit_bytes_per_second'] / 1e6:.0f} MB/s on {row['bulk_limit_threads']} threads); "
              f"API p99 loaded/idle kept alive {row['keepalive_ratio']:.2f} "
              f"({row['idle_keepalive_p99_ms']:.2f} -> {row['loaded_keepalive_p99_ms']:.2f} ms), fresh "
              f"{row['fresh_ratio']:.2f} ({row['idle_fresh_p99_ms']:.2f} -> {row['loaded_fresh_p99_ms']:.2f} ms); "
              f"relay threads {row['threads_idle']} idle, {row['threads_loaded']} loaded, "
              f"{row['threads_ran']} ran, {row['threads_busy']} busy, {row['cores_busy']:.2f} cores busy",
              flush=True)
    return {"usable": usable, "affinity": len(cpus), "rows": rows, "minutes": (time.monotonic() - began) / 60,
            "load_before": load_before, "load_after": os.getloadavg()[0]}


def ingest_prose(args, kinds):
    """The Ingest section's text before its tables, for the servers that ran."""
    relays = [k for k in kinds if k.startswith("relay")]
    if relays == ["relay_epoll", "relay_io_uring"]:
        relay = ("The relay runs once on each of its mesh engines (`--mesh-io epoll`, `--mesh-io "
                 "io_uring`).")
    elif relays == ["relay"]:
        relay = "The relay runs on the engine it picks itself (without `--mesh-io`)."
    elif relays:
        relay = "The relay runs with " + ", ".join(f"`--mesh-io {k.removeprefix('relay_')}`" for k in relays) + "."
    else:
        relay = "The relay did not run in this report (`--relay-engines none`)."
    return [
        "`meshload` (tools/meshload) feeds the same load to every server in turn. The limits are",
        "`bench/sink`, a TCP server that only counts, with 65599-byte reads that the kernel discards",
        "(`recv` with `MSG_TRUNC`, no copy to user space), on each of the relay's two mesh engines:",
        "",
        "- the epoll limit: one edge-triggered epoll loop per usable CPU (the affinity mask, cut to a",
        "  cgroup CPU quota);",
        "- the io_uring limit (`bench/sink --uring`): one ring per usable CPU, set up with `SINGLE_ISSUER` and",
        "  `DEFER_TASKRUN`; one multishot accept on the first ring hands the connections to the rings",
        "  in turn (`IORING_OP_MSG_RING`); one receive in flight per connection",
        "  (`IORING_RECVSEND_POLL_FIRST`), re-armed from its completion; once busy, each wait gathers",
        "  up to 32 completions (no more than half its reads in flight) or 1 ms, and after a batch of",
        "  one it waits for one completion without a time-out.",
        "",
        "The copying sink (`bench/sink --copy`) reads like the epoll limit, into a buffer.",
        relay,
        f"Each run lasts {args.seconds} s. After every relay run the script checks that `total_bytes_recv`",
        "from the stats endpoint equals the bytes meshload sent, and after every sink run that the sink",
        "read exactly what meshload sent, node IDs included.",
        "",
        "Ratios divide by the epoll limit, the ceiling of the relay's fall-back engine; the io_uring",
        "relay's CPU per GB is also divided by the io_uring limit, the ceiling of its own engine.",
        "CPU is the server's user and system time over the run; \"CPU per frame\" divides it by the",
        "relay's `total_frames_recv` (for the sinks: their reads). Frames per second are counted over",
        "the whole run, including meshload's pause after each handshake; \"late\" is the paced frames",
        "meshload could not send on time (none means the offered load was met).",
        "",
    ]


SCALING_START = "<!-- scaling: written by bench/run.py -->"
SCALING_END = "<!-- /scaling -->"


def scaling_section(args, scaling):
    """The Scaling section, between its markers, so that `--only scaling --write` can replace it
    alone."""
    rows = scaling["rows"]
    shared = [r["cores"] for r in rows if r["shared"]]
    relay_build = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"],
                                 capture_output=True, text=True).stdout.strip() or "unknown"
    lines = [
        SCALING_START,
        "## Scaling",
        "",
        f"Run: {time.strftime('%Y-%m-%d %H:%M %Z')}, relay and tools built from `{relay_build}`, "
        f"{scaling['usable']} usable CPUs",
        f"({scaling['affinity']} in the affinity mask, then any cgroup CPU quota); load average "
        f"{scaling['load_before']:.1f} before the runs and {scaling['load_after']:.1f} after.",
    ] + ([args.label] if args.label else []) + [
        "",
        "Unlike the other sections' runs, these are pinned. For each core count k the relay and the",
        "sinks run under `taskset -c` on the first k CPUs of the mask; meshload and `bench/apiprobe` run",
        "on the other usable CPUs, so that the load neither takes cycles from the server it measures nor",
        "is starved by it"
        + (f"; at {', '.join(map(str, shared))} core{'s' if shared != [1] else ''} no CPU is left over and the load "
           "shares the servers' CPUs" if shared else "") + ".",
        "The sinks and meshload size their threads by the CPUs they may use (affinity mask and cgroup",
        "`cpu.max`), so each limit runs as many threads as it has cores; the relay runs under the same",
        "mask with the threads it chooses itself (counted in the API table).",
        "Where the load has fewer cores than the servers, bulk throughput can be the load's limit",
        "rather than the server's: \"cores busy\" (server CPU seconds per second of the run) shows which.",
        f"Each figure is the median of {args.scale_reps} interleaved runs of {args.scale_seconds} s, "
        "shorter than the Ingest section's, with",
        "the same checks that every byte sent was counted.",
        "",
        f"Paced: {rows[0]['paced_nodes']} nodes, 1400-byte frames, 100/s each. CPU s/GB of each server, and "
        "the relay's against the",
        "limits (goal at 8 cores: io_uring relay <= 1.1x the io_uring limit and <= 1.0x the epoll limit).",
        "",
        "| cores | epoll limit | io_uring limit | relay, io_uring | relay, epoll | io_uring relay / io_uring limit "
        "| io_uring relay / epoll limit | epoll relay / epoll limit | late frames (most of any server) |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        late = max(r[f"paced_{kind}_late"] for kind in SCALING_PACED)
        lines.append(f"| {r['cores']} | {r['paced_limit_cpu_per_gb']:.2f} | {r['paced_uring_cpu_per_gb']:.2f} | "
                     f"{r['paced_relay_io_uring_cpu_per_gb']:.2f} | {r['paced_relay_epoll_cpu_per_gb']:.2f} | "
                     f"{r['paced_relay_io_uring_uring_ratio']:.2f} | {r['paced_relay_io_uring_epoll_ratio']:.2f} | "
                     f"{r['paced_relay_epoll_epoll_ratio']:.2f} | {late:.0f} |")
    lines += [
        "",
        f"Bulk: {rows[0]['bulk_nodes']} nodes writing 64 KiB flat out. MB/s of each server against the limits "
        "on as many",
        "threads as cores (goal at 8 cores: >= 0.95 of the epoll limit).",
        "",
        "| cores | load CPUs | epoll limit MB/s (threads) | io_uring limit MB/s | relay, io_uring MB/s | relay, epoll MB/s "
        "| io_uring relay / epoll limit | epoll relay / epoll limit | io_uring relay / io_uring limit "
        "| cores busy: epoll limit, io_uring limit, io_uring relay, epoll relay |",
        "|---:|---|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for r in rows:
        busy = ", ".join(f"{r[f'bulk_{kind}_cores_busy']:.2f}" for kind in SCALING_BULK)
        lines.append(f"| {r['cores']} | {r['load_cpus']}{' (shared)' if r['shared'] else ''} | "
                     f"{r['bulk_limit_bytes_per_second'] / 1e6:.0f} ({r['bulk_limit_threads']}) | "
                     f"{r['bulk_uring_bytes_per_second'] / 1e6:.0f} | "
                     f"{r['bulk_relay_io_uring_bytes_per_second'] / 1e6:.0f} | "
                     f"{r['bulk_relay_epoll_bytes_per_second'] / 1e6:.0f} | {r['bulk_relay_io_uring_ratio']:.3f} | "
                     f"{r['bulk_relay_epoll_ratio']:.3f} | {r['bulk_relay_io_uring_uring_ratio']:.3f} | {busy} |")
    lines += [
        "",
        "API: p99 of `/api/v1/relay/stats` (`bench/apiprobe`, one request every "
        f"{args.scale_probe_interval} ms for {args.scale_probe_seconds} s on a kept-alive",
        "connection and, at the same time, on a fresh TLS connection per request; each p99 of at least "
        f"{min(min(r['keepalive_samples'], r['fresh_samples']) for r in rows)}",
        "answers, every request must succeed) against one relay on",
        f"the engine it picks itself, idle and then while {args.api_nodes} nodes stream 64 KiB writes flat out; the",
        "loaded/idle ratio of the same relay (goal: <= 1.5 on both). Threads are the relay's",
        "(`/proc/PID/task`): idle, the most seen under that load, those that ran at all in the probes'",
        f"window, and those that used at least {BUSY_SHARE:.0%} of a core over it.",
        "",
        "| cores | kept alive: idle p99 ms | loaded p99 ms | loaded / idle | fresh TLS: idle p99 ms | loaded p99 ms "
        "| loaded / idle | relay threads: idle, loaded, ran, busy | relay cores busy under load |",
        "|---:|---:|---:|---:|---:|---:|---:|---|---:|",
    ]
    for r in rows:
        lines.append(f"| {r['cores']} | {r['idle_keepalive_p99_ms']:.2f} | {r['loaded_keepalive_p99_ms']:.2f} | "
                     f"{r['keepalive_ratio']:.2f} | {r['idle_fresh_p99_ms']:.2f} | {r['loaded_fresh_p99_ms']:.2f} | "
                     f"{r['fresh_ratio']:.2f} | {r['threads_idle']}, {r['threads_loaded']}, {r['threads_ran']}, "
                     f"{r['threads_busy']} | "
                     f"{r['cores_busy']:.2f} |")
    lines += [
        "",
        "Reproduce this section alone: `python3 bench/run.py --only scaling --write` (this run took "
        f"{scaling['minutes']:.1f} minutes",
        "for its core counts); `--cores 2,8` picks the core counts.",
        SCALING_END,
    ]
    return lines


def write_scaling_section(args, scaling):
    write_marked_section(scaling_section(args, scaling), SCALING_START, SCALING_END, "Ingest", "Scaling")


def load_label(r):
    return "bulk 64 KiB writes" if r["mode"] == "bulk" else f"paced {r['size']} B, {r['rate']}/s per node"


def write_report(args, ingest, accounting, api, latency, percore, memory, scaling):
    docs = ROOT / "docs"
    docs.mkdir(exist_ok=True)
    kinds = ingest[0]["kinds"]
    data = Path(tempfile.mkdtemp(prefix="vrx-chart-"))
    (data / "ingest.dat").write_text("".join(
        f"\"{r['nodes']} {r['mode']}\" "
        + " ".join(f"{r[f'{kind}_bytes_per_second'] / 1e6:.1f}" for kind in kinds) + "\n"
        for r in ingest))
    (data / "accounting.dat").write_text("".join(
        f"{r['segment']} {r['relay_ns']:.2f} {r['walk_ns']:.2f}\n" for r in accounting))
    series = ", ".join(f"\"{data}/ingest.dat\" using {i + 2}" + (":xtic(1)" if i == 0 else "")
                       + f" title \"{LABELS[kind]}\"" for i, kind in enumerate(kinds))
    chart = docs / "performance.png"
    subprocess.run(["gnuplot"], input=f"""
set terminal pngcairo size 1200,480 font ",10" noenhanced
set output "{chart}"
set multiplot layout 1,2
set title "Ingest (MB/s, median of {args.reps})"
set style data histogram
set style histogram cluster gap 1
set style fill solid 0.8 border -1
set xtics rotate by -30
set ylabel "MB/s"
set key top right
plot {series}
unset style
set title "Accounting cost per frame (ns)"
set logscale xy
set xlabel "nodes in the sender's segment"
set ylabel "ns per frame"
set xtics (1, 10, 100, 500)
set xtics norotate
plot "{data}/accounting.dat" using 1:2 with linespoints lw 2 title "relay", "" using 1:3 with linespoints lw 2 title "literal walk"
unset multiplot
""", text=True, check=True)
    shutil.rmtree(data, ignore_errors=True)

    lines = [
        "# Performance",
        "",
        "Written by `make bench` (`bench/run.py`); do not edit by hand. Every figure is a ratio of runs",
        "made side by side in the same run of the script, interleaved, the median of "
        f"{args.reps} repetitions.",
        "Outside the Scaling section nothing is pinned: the server under test, the load generator and",
        "the client share the machine's cores, as on a busy host.",
        "",
        f"Last run: {time.strftime('%Y-%m-%d %H:%M %Z')}, {usable_cpus()[1]} usable cores "
        f"({os.cpu_count()} in the machine).",
        "",
        "![ingest and accounting](performance.png)",
        "",
    ] + scaling_section(args, scaling) + [
        "",
        "## Ingest",
        "",
    ] + ingest_prose(args, kinds) + [
        "| nodes | load | server | MB/s | MB/s / epoll limit | CPU s/GB | CPU / epoll limit | CPU / io_uring limit | us CPU per frame | frames/s | late |",
        "|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in ingest:
        for kind in kinds:
            own = r.get(f"{kind}_uring_cpu_ratio")
            lines.append(f"| {r['nodes']} | {load_label(r)} | {LABELS[kind]} | "
                         f"{r[f'{kind}_bytes_per_second'] / 1e6:.1f} | {r[f'{kind}_throughput_ratio']:.3f} | "
                         f"{r[f'{kind}_cpu_per_gb']:.2f} | {r[f'{kind}_cpu_ratio']:.2f} | "
                         f"{f'{own:.2f}' if own is not None else ''} | {r[f'{kind}_us_per_frame']:.2f} | "
                         f"{r[f'{kind}_frames_per_second']:.0f} | {r[f'{kind}_late']:.0f} |")
    lines += [
        "",
        "### System calls per frame",
        "",
        "From a separate short run of each server under `strace -c -f -q`, never from the timed runs:",
        "strace attaches once the server listens and detaches when meshload is done, so it counts "
        f"{args.strace_seconds} s",
        "of the paced load with the nodes' connections and handshakes, not the server's start or stop.",
        "Every call counted is divided by the frames the relay counted (`total_frames_recv`) or the",
        "sink's reads. The tracer slows every call, so a traced server finds more waiting at each read",
        "and each wait than in the timed runs: compare the frames counted with the frames meshload sent.",
        "",
        "| load | server | calls per frame | frames counted | frames sent | most frequent calls, per frame |",
        "|---|---|---:|---:|---:|---|",
    ]
    for r in ingest:
        for kind in kinds:
            sc = r.get(f"{kind}_syscalls")
            if sc:
                top = ", ".join(f"`{name}` {n:.3f}" for name, n in sc["top"])
                lines.append(f"| {r['nodes']} nodes, {load_label(r)} | {LABELS[kind]} | {sc['per_frame']:.3f} | "
                             f"{sc['frames']} | {sc['sent']} | {top} |")
    lines += [
        "",
        "## Frame accounting",
        "",
        "`bench/accounting_bench` (Google Benchmark): the cost of accounting one 1400-byte frame with",
        "every node in the sender's segment, for the relay's accounting (per-segment running totals)",
        "and for the literal walk that credits every other member one by one, kept in the benchmark",
        "only as the baseline. Both include the receive side (lookup, clock, counters) and the lock.",
        "",
        "| nodes in segment | relay ns/frame | literal walk ns/frame | walk / relay |",
        "|---:|---:|---:|---:|",
    ]
    for r in accounting:
        lines.append(f"| {r['segment']} | {r['relay_ns']:.1f} | {r['walk_ns']:.1f} | {r['ratio']:.1f} |")
    lines += [
        "",
        "## API",
        "",
        f"`wrk` (1 thread, {args.wrk_connections} keep-alive connections, {args.seconds} s) over TLS against the relay and",
        "against nginx (one worker) started by the script on loopback with the relay's own certificate,",
        "the same TLS versions and suites, serving files byte-identical to the relay's bodies. The relay",
        "serves its API on one thread, nginx on one worker process: the ratio is per core. The node",
        f"list is taken with {args.api_nodes} nodes registered.",
        "",
        f"HTTP/2 rows: `h2load` (1 thread, {args.h2_connections} connections of {args.h2_streams} concurrent streams,",
        f"{args.seconds} s after a 1 s warm-up) against the same two servers, nginx with `http2` on its listener.",
        "",
        "| path | protocol | body bytes | relay req/s | nginx req/s | relay / nginx |",
        "|---|---|---:|---:|---:|---:|",
    ]
    for r in api:
        protocol = "HTTP/2" if r.get("protocol") == "h2" else "HTTP/1.1"
        lines.append(f"| {r['path']} | {protocol} | {r['body_bytes']} | {r['relay_rps']:.0f} | {r['nginx_rps']:.0f} | {r['ratio']:.3f} |")
    lines += [
        "",
        "Latency of `/api/v1/relay/stats` (`bench/apiprobe`, one request every 50 ms for "
        f"{args.probe_seconds} s), idle and",
        f"while {args.api_nodes} nodes stream 64 KiB writes flat out; a kept-alive connection and a fresh",
        "TLS connection per request (connect, handshake, request, answer), probed at the same time.",
        "Every request must succeed.",
        "",
        "| relay | p50 ms | p99 ms | max ms |",
        "|---|---:|---:|---:|",
    ]
    for key, label in (("idle_keepalive", "idle, kept alive"), ("idle_fresh", "idle, fresh TLS connection"),
                       ("loaded_keepalive", "under full mesh load, kept alive"),
                       ("loaded_fresh", "under full mesh load, fresh TLS connection")):
        v = latency[key]
        lines.append(f"| {label} | {v['p50_ms']:.2f} | {v['p99_ms']:.2f} | {v['max_ms']:.2f} |")
    lines += [""] + percore_section(args, percore) + [
        "",
        "## Memory",
        "",
        "Peak resident set (VmHWM) of the relay process:",
        "",
        "| situation | peak RSS MiB |",
        "|---|---:|",
        f"| just started | {memory['idle_kib'] / 1024:.1f} |",
        f"| {args.api_nodes} nodes streaming 64 KiB writes for {args.seconds} s | {memory['streaming_kib'] / 1024:.1f} |",
        f"| {args.handshake_conns} connections waiting in their handshake | {memory['handshake_kib'] / 1024:.1f} |",
        "",
    ]
    # The fleet's section comes from bench/fleet_capacity.py (make bench-fleet): kept as it is.
    previous = (docs / "performance.md").read_text() if (docs / "performance.md").exists() else ""
    fleet_start = previous.find("<!-- fleet: written by bench/fleet_capacity.py -->")
    fleet_end = previous.find("<!-- /fleet -->")
    if fleet_start >= 0 and fleet_end > fleet_start:
        lines += [previous[fleet_start:fleet_end + len("<!-- /fleet -->")], ""]
    lines += [
        "## Reproduce",
        "",
        # tests/docs/examples_test.py runs or skips every shell example by its marker.
        "<!-- example: not run (make bench builds and runs the benchmarks, about twelve minutes and the "
        "scaling part's; the other two are benchmark tools that the relay's own build does not make) -->",
        "```sh",
        "make bench                          # all of the above but the fleet: about twelve minutes from a fresh clone,",
        "                                    # and a minute and a half more per core count of the scaling part",
        "python3 bench/run.py --only scaling --write   # the Scaling section alone",
        "python3 bench/run.py --only percore --write   # the per-core section against nginx alone",
        "make bench-fleet                    # the fleet's section, a few minutes",
        "build/bench/accounting_bench        # the accounting benchmark alone",
        "build/tools/meshload/meshload --help  # the load generator",
        "```",
        "",
    ]
    (docs / "performance.md").write_text("\n".join(lines))
    print(f"wrote {docs / 'performance.md'} and {chart}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true", help="run every part for a moment; write nothing")
    parser.add_argument("--build", default=str(ROOT / "build"), help="the build directory to take the programs from")
    parser.add_argument("--baseline", help="another relay executable to run beside this one in the ingest and "
                        "percore parts (before and after a change)")
    parser.add_argument("--only", help="comma-separated parts to run alone (accounting, ingest, api, percore, "
                        "memory, scaling); prints the figures and writes no report")
    parser.add_argument("--write", action="store_true", help="with --only scaling or --only percore: replace "
                        "that section of docs/performance.md and leave the rest of it as it is")
    parser.add_argument("--cores", help="comma-separated core counts for the scaling part (default: 1,2,4,8 "
                        "and all usable; each capped at what the run may use)")
    parser.add_argument("--label", help="a note on the run for the Scaling section's first line, e.g. which "
                        "relay build it measured")
    parser.add_argument("--relay-engines", default="epoll,io_uring",
                        help="the relay's mesh engines to run in the ingest runs, each as --mesh-io ENGINE "
                        "(default: epoll,io_uring); \"default\" runs the relay once without --mesh-io (a build "
                        "from before it), \"none\" runs only the sinks")
    args = parser.parse_args()
    global RELAY, SINK, MESHLOAD, ACCOUNTING, APIPROBE, BASELINE, RELAY_KINDS
    build = Path(args.build)
    BASELINE = args.baseline
    RELAY_KINDS = relay_kinds(args.relay_engines)
    RELAY, SINK, APIPROBE = build / "vrx-relay", build / "bench" / "sink", build / "bench" / "apiprobe"
    MESHLOAD, ACCOUNTING = build / "tools" / "meshload" / "meshload", build / "bench" / "accounting_bench"
    if args.write and args.only not in ("scaling", "percore"):
        sys.exit("--write goes with --only scaling or --only percore")
    if args.smoke:
        args.reps, args.seconds, args.probe_seconds, args.strace_seconds = 1, 1, 1, 1
        # Scaling: one point with the load on CPUs of its own and one where it shares them.
        args.scale_reps, args.scale_seconds, args.scale_probe_seconds, args.scale_probe_interval = 1, 1, 1, 50
        args.scale_nodes = 5
        args.cores = args.cores or f"1,{usable_cpus()[1]}"
        args.ingest = [(2, "bulk", 65536, None), (2, "paced", 1400, 50)]
        args.api_nodes, args.handshake_conns, args.wrk_connections, args.bench_min_time = 5, 20, 4, 0.01
        args.h2_connections, args.h2_streams = 2, 4
        args.percore_load_threads, args.idle_conns, args.wave_conns = 2, 20, 200
    else:
        args.reps, args.seconds, args.probe_seconds, args.strace_seconds = 3, 4, 6, 2
        args.ingest = [(50, "bulk", 65536, None), (500, "bulk", 65536, None), (500, "paced", 1400, 100)]
        args.api_nodes, args.handshake_conns, args.wrk_connections, args.bench_min_time = 500, 5000, 64, 0.5
        args.h2_connections, args.h2_streams = 8, 16
        # The load generators' threads for the per-core part, on CPUs other than the servers': one
        # thread cannot take a core's worth of TLS answers of the node list.
        args.percore_load_threads, args.idle_conns, args.wave_conns = 4, 2000, 19000
        # 300 requests per probe, so that its p99 is not just its slowest request or two.
        args.scale_reps, args.scale_seconds, args.scale_probe_seconds, args.scale_probe_interval = 3, 3, 6, 20
        args.scale_nodes = 500
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 20000)), hard))
    for binary in (RELAY, SINK, MESHLOAD, ACCOUNTING, APIPROBE):
        if not binary.exists():
            sys.exit(f"{binary} is missing: build first (make build)")
    if shutil.which("strace") is None:
        sys.exit("strace is missing: scripts/install-deps --bench")

    parts = {"accounting": bench_accounting, "ingest": bench_ingest, "api": bench_api,
             "percore": bench_percore, "memory": bench_memory, "scaling": bench_scaling}
    if args.only:
        # Parts alone, for measuring one change: printed, no report written (but the Scaling
        # section with --write).
        for part in args.only.split(","):
            if part not in parts:
                sys.exit(f"--only: unknown part {part!r}")
            result = parts[part](args)
        if args.write and not args.smoke:
            (write_scaling_section if args.only == "scaling" else write_percore_section)(args, result)
        return
    accounting = bench_accounting(args)
    ingest = bench_ingest(args)
    api, latency = bench_api(args)
    percore = bench_percore(args)
    memory = bench_memory(args)
    scaling = bench_scaling(args)
    if args.smoke:
        # The report's text, written nowhere, so that a rename among the figures fails here.
        scaling_section(args, scaling)
        percore_section(args, percore)
        print("smoke: every benchmark ran")
        return
    write_report(args, ingest, accounting, api, latency, percore, memory, scaling)


if __name__ == "__main__":
    main()
