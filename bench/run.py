#!/usr/bin/env python3
"""Side-by-side benchmarks of the relay against plain peers, run in one go.

Every figure is a ratio of two runs made in this same run of the script (medians of the
repetitions): the relay against a read-and-discard sink for ingest, against nginx serving the same
bytes for the API, and the relay's frame accounting against the literal per-target walk. The
results go to docs/performance.md with a chart, docs/performance.png.

With two cores the server under test runs on core 0 and the load generator on core 1 (taskset).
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
RELAY = SINK = MESHLOAD = ACCOUNTING = Path()
SINK_ADDR = "127.0.0.1:15355"
NGINX_PORT = 18444
SERVER_CORE, LOAD_CORE = "0", "1"


def pinned(core, argv):
    return ["taskset", "-c", core] + [str(a) for a in argv] if os.cpu_count() > 1 else argv


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
    """The relay executable with a home of its own; it listens on 5355 and 8444."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="vrx-bench-")
        self.log = open(Path(self.home) / "relay.log", "w+")
        self.proc = subprocess.Popen(pinned(SERVER_CORE, [RELAY]), stderr=self.log,
                                     env={**os.environ, "HOME": self.home})
        wait_until(lambda: "api: relay API listening" in Path(self.log.name).read_text(), 20,
                   "the relay to start")
        self.token = (Path(self.home) / ".vrx-relay" / "api-token").read_text()
        self.tls = ssl.create_default_context()
        self.tls.check_hostname = False
        self.tls.verify_mode = ssl.CERT_NONE

    @property
    def cert(self):
        return Path(self.home) / ".vrx-relay" / "tls-cert.pem"

    @property
    def key(self):
        return Path(self.home) / ".vrx-relay" / "tls-key.pem"

    def get(self, path):
        req = urllib.request.Request(f"https://127.0.0.1:8444{path}",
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
    def __init__(self):
        self.proc = subprocess.Popen(pinned(SERVER_CORE, [SINK, SINK_ADDR]), stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        host, port = SINK_ADDR.rsplit(":", 1)
        wait_until(lambda: port_open(host, int(port)), 10, "the sink to listen")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out, _ = self.proc.communicate(timeout=10)
        return int(re.search(r"bytes=(\d+)", out).group(1))


def port_open(host, port):
    with socket.socket() as s:
        return s.connect_ex((host, port)) == 0


def meshload(addr, nodes, mode, size, seconds, rate=None, background=False):
    argv = [MESHLOAD, "--addr", addr, "--nodes", nodes, "--mode", mode, "--size", size,
            "--duration", seconds, "--json", "--quiet", "--handshake-gap", "500"]
    if rate:
        argv += ["--rate", rate]
    proc = subprocess.Popen(pinned(LOAD_CORE, argv), stdout=subprocess.PIPE, text=True)
    if background:
        return proc
    out, _ = proc.communicate(timeout=float(seconds) + 60)
    return json.loads(out)


def ingest_run(server_kind, nodes, mode, size, rate, seconds):
    server = Relay() if server_kind == "relay" else Sink()
    addr = "127.0.0.1:5355" if server_kind == "relay" else SINK_ADDR
    before = cpu_seconds(server.proc.pid)
    load = meshload(addr, nodes, mode, size, seconds, rate)
    frames = load["writes"]
    if server_kind == "relay":
        # Nothing is lost: the relay's receive total is exactly what was sent.
        wait_until(lambda: server.stats()["total_bytes_recv"] == load["bytes"], 10,
                   f"total_bytes_recv == {load['bytes']}")
        frames = server.stats()["total_frames_recv"]
    cpu = cpu_seconds(server.proc.pid) - before
    rss = peak_rss_kib(server.proc.pid)
    received = server.stop()
    if server_kind == "sink" and received < load["bytes"]:
        raise RuntimeError(f"the sink read {received} of {load['bytes']} bytes")
    return {"bytes_per_second": load["bytes_per_second"], "bytes": load["bytes"],
            "cpu_per_gb": cpu / (load["bytes"] / 1e9) if load["bytes"] else 0.0,
            "frames_per_second": frames / load["seconds"],
            "sent_frames_per_second": load["writes"] / load["seconds"], "rss_kib": rss,
            "late": load.get("late", 0)}


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def bench_ingest(args):
    rows = []
    configs = [(n, "bulk", 65536, None) for n in args.nodes] + \
              [(n, "paced", 1400, args.paced_rate) for n in args.nodes]
    for nodes, mode, size, rate in configs:
        runs = {"sink": [], "relay": []}
        for _ in range(args.reps):
            for kind in ("sink", "relay"):  # side by side, alternating
                runs[kind].append(ingest_run(kind, nodes, mode, size, rate, args.seconds))
        row = {"nodes": nodes, "mode": mode, "size": size, "rate": rate}
        for kind in runs:
            for key in ("bytes_per_second", "cpu_per_gb", "frames_per_second",
                        "sent_frames_per_second", "late"):
                row[f"{kind}_{key}"] = median_of(runs[kind], key)
        row["throughput_ratio"] = row["relay_bytes_per_second"] / row["sink_bytes_per_second"]
        row["cpu_ratio"] = row["relay_cpu_per_gb"] / row["sink_cpu_per_gb"] \
            if row["sink_cpu_per_gb"] else 0.0
        row["offered_frames_per_second"] = nodes * rate if rate else None
        rows.append(row)
        print(f"ingest {nodes:>4} nodes {mode:<5}: relay/sink throughput {row['throughput_ratio']:.3f}, "
              f"cpu/GB {row['cpu_ratio']:.3f}", flush=True)
    return rows


def bench_accounting(args):
    out = Path(tempfile.mkstemp(suffix=".json")[1])
    subprocess.run(pinned(SERVER_CORE, [ACCOUNTING, f"--benchmark_min_time={args.bench_min_time}",
                                        f"--benchmark_repetitions={args.reps}",
                                        "--benchmark_report_aggregates_only=true",
                                        f"--benchmark_out={out}", "--benchmark_out_format=json"]),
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
  client_body_temp_path {dir}; proxy_temp_path {dir}; fastcgi_temp_path {dir};
  uwsgi_temp_path {dir}; scgi_temp_path {dir};
  server {{
    listen 127.0.0.1:{port} ssl;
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


def wrk(url, token, seconds, connections, latency=False):
    argv = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "-H", f"Authorization: Bearer {token}"]
    if latency:
        argv.append("--latency")
    out = subprocess.run(pinned(LOAD_CORE, argv + [url]), capture_output=True, text=True,
                         check=True).stdout
    result = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))}
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError(f"wrk saw errors:\n{out}")
    if latency:
        for pct in ("50", "99"):
            m = re.search(rf"^\s+{pct}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
            value = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
            result[f"p{pct}_ms"] = value
    return result


def bench_api(args):
    relay = Relay()
    holder = meshload("127.0.0.1:5355", args.api_nodes, "paced", 16, 3600, rate=1, background=True)
    try:
        wait_until(lambda: relay.stats()["connected_nodes"] == args.api_nodes, 30,
                   f"{args.api_nodes} registered nodes")
        work = Path(tempfile.mkdtemp(prefix="vrx-nginx-"))
        (work / "health").write_bytes(relay.get("/health"))
        nodes_body = relay.get("/api/v1/relay/nodes")
        (work / "nodes").write_bytes(nodes_body)
        (work / "nginx.conf").write_text(NGINX_CONF.format(dir=work, port=NGINX_PORT,
                                                           cert=relay.cert, key=relay.key))
        nginx = subprocess.Popen(pinned(SERVER_CORE, ["nginx", "-c", work / "nginx.conf", "-p", work]),
                                 stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: port_open("127.0.0.1", NGINX_PORT), 10, "nginx to listen")
            rows = []
            for path in ("/health", "/api/v1/relay/nodes"):
                runs = {"relay": [], "nginx": []}
                for _ in range(args.reps):
                    runs["relay"].append(wrk(f"https://127.0.0.1:8444{path}", relay.token,
                                             args.seconds, args.wrk_connections))
                    runs["nginx"].append(wrk(f"https://127.0.0.1:{NGINX_PORT}{path}", relay.token,
                                             args.seconds, args.wrk_connections))
                row = {"path": path, "relay_rps": median_of(runs["relay"], "rps"),
                       "nginx_rps": median_of(runs["nginx"], "rps"),
                       "body_bytes": len(nodes_body) if path != "/health" else (work / "health").stat().st_size}
                row["ratio"] = row["relay_rps"] / row["nginx_rps"]
                rows.append(row)
                print(f"api {path}: relay {row['relay_rps']:.0f} req/s, nginx {row['nginx_rps']:.0f} req/s, "
                      f"ratio {row['ratio']:.3f}", flush=True)
        finally:
            nginx.send_signal(signal.SIGQUIT)
            nginx.wait(timeout=10)
            shutil.rmtree(work, ignore_errors=True)
        holder.send_signal(signal.SIGINT)
        holder.communicate(timeout=30)

        # Latency of the stats endpoint, idle and while 500 nodes stream at full speed.
        lat = {"idle": [], "loaded": []}
        for _ in range(args.reps):
            lat["idle"].append(wrk("https://127.0.0.1:8444/api/v1/relay/stats", relay.token,
                                   args.seconds, 4, latency=True))
            load = meshload("127.0.0.1:5355", args.api_nodes, "bulk", 65536, args.seconds + 2,
                            background=True)
            time.sleep(1.0)  # let the load reach full speed before measuring under it
            lat["loaded"].append(wrk("https://127.0.0.1:8444/api/v1/relay/stats", relay.token,
                                     args.seconds, 4, latency=True))
            load.communicate(timeout=args.seconds + 60)
        latency = {k: {p: median_of(v, p) for p in ("p50_ms", "p99_ms")} for k, v in lat.items()}
        latency["p99_ratio"] = latency["loaded"]["p99_ms"] / latency["idle"]["p99_ms"]
        print(f"api latency /stats: idle p99 {latency['idle']['p99_ms']:.2f} ms, "
              f"loaded p99 {latency['loaded']['p99_ms']:.2f} ms", flush=True)
        return rows, latency
    finally:
        if holder.poll() is None:
            holder.kill()
        relay.stop()


def bench_memory(args):
    relay = Relay()
    meshload("127.0.0.1:5355", args.api_nodes, "bulk", 65536, args.seconds)
    streaming = peak_rss_kib(relay.proc.pid)
    relay.stop()

    relay = Relay()
    base = peak_rss_kib(relay.proc.pid)
    sockets = []
    try:
        for _ in range(args.handshake_conns):
            s = socket.socket()
            s.connect(("127.0.0.1", 5355))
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


def write_report(args, ingest, accounting, api, latency, memory):
    docs = ROOT / "docs"
    docs.mkdir(exist_ok=True)
    data = Path(tempfile.mkdtemp(prefix="vrx-chart-"))
    (data / "ingest.dat").write_text("".join(
        f"\"{r['nodes']} {r['mode']}\" {r['sink_bytes_per_second'] / 1e6:.1f} {r['relay_bytes_per_second'] / 1e6:.1f}\n"
        for r in ingest))
    (data / "accounting.dat").write_text("".join(
        f"{r['segment']} {r['relay_ns']:.2f} {r['walk_ns']:.2f}\n" for r in accounting))
    chart = docs / "performance.png"
    subprocess.run(["gnuplot"], input=f"""
set terminal pngcairo size 1200,480 font ",10"
set output "{chart}"
set multiplot layout 1,2
set title "Ingest (MB/s, median of {args.reps})"
set style data histogram
set style histogram cluster gap 1
set style fill solid 0.8 border -1
set xtics rotate by -30
set ylabel "MB/s"
plot "{data}/ingest.dat" using 2:xtic(1) title "read-and-discard sink", "" using 3 title "relay"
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
        "Written by `make bench` (`bench/run.py`); do not edit by hand. Every figure is a ratio of two",
        "runs made side by side in the same run of the script, the median of "
        f"{args.reps} repetitions. The server under test runs on core 0 and the load on core 1",
        "(`taskset`; this machine has two cores), so the load generator never competes with the server.",
        "",
        f"Last run: {time.strftime('%Y-%m-%d %H:%M %Z')}, {os.cpu_count()} cores.",
        "",
        "![ingest and accounting](performance.png)",
        "",
        "## Ingest",
        "",
        "`meshload` (tools/meshload) feeds the same load to the relay and to `bench/sink`, a TCP server",
        "that reads 65599 bytes at a time and throws them away, with the relay's thread count and",
        f"nothing else. Each run lasts {args.seconds} s. After every relay run the script checks that",
        "`total_bytes_recv` from the stats endpoint equals the bytes meshload sent.",
        "",
        "Frames per second are counted over the whole run, including meshload's half-second pause",
        "after each handshake; \"sent\" is meshload's writes, \"late\" the paced frames it could not",
        "send on time (none means the offered load was met), \"read\" the relay's `total_frames_recv`.",
        "",
        "| nodes | load | sink MB/s | relay MB/s | relay / sink | sink CPU s/GB | relay CPU s/GB | relay / sink CPU | offered frames/s | sent frames/s | late | relay read frames/s |",
        "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in ingest:
        load = "bulk 64 KiB writes" if r["mode"] == "bulk" else f"paced 1400 B, {r['rate']}/s per node"
        offered = f"{r['offered_frames_per_second']:.0f}" if r["offered_frames_per_second"] else "as fast as possible"
        lines.append(f"| {r['nodes']} | {load} | {r['sink_bytes_per_second'] / 1e6:.1f} | "
                     f"{r['relay_bytes_per_second'] / 1e6:.1f} | {r['throughput_ratio']:.3f} | "
                     f"{r['sink_cpu_per_gb']:.2f} | {r['relay_cpu_per_gb']:.2f} | {r['cpu_ratio']:.2f} | "
                     f"{offered} | {r['relay_sent_frames_per_second']:.0f} | {r['relay_late']:.0f} | "
                     f"{r['relay_frames_per_second']:.0f} |")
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
        "the same TLS versions and suites, serving files byte-identical to the relay's bodies. Both",
        f"servers run on core 0 only, wrk on core 1. The node list is taken with {args.api_nodes} nodes registered.",
        "",
        "| path | body bytes | relay req/s | nginx req/s | relay / nginx |",
        "|---|---:|---:|---:|---:|",
    ]
    for r in api:
        lines.append(f"| {r['path']} | {r['body_bytes']} | {r['relay_rps']:.0f} | {r['nginx_rps']:.0f} | {r['ratio']:.3f} |")
    lines += [
        "",
        f"Latency of `/api/v1/relay/stats` (wrk, 4 connections), idle and while {args.api_nodes} nodes",
        "stream 64 KiB writes at full speed (meshload shares core 1 with wrk):",
        "",
        "| relay | p50 ms | p99 ms |",
        "|---|---:|---:|",
        f"| idle | {latency['idle']['p50_ms']:.2f} | {latency['idle']['p99_ms']:.2f} |",
        f"| under full mesh load | {latency['loaded']['p50_ms']:.2f} | {latency['loaded']['p99_ms']:.2f} |",
        "",
        f"p99 under load / idle p99: {latency['p99_ratio']:.2f}",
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
        "## Reproduce",
        "",
        "```sh",
        "make bench                          # all of the above, about six minutes",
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
    args = parser.parse_args()
    global RELAY, SINK, MESHLOAD, ACCOUNTING
    build = Path(args.build)
    RELAY, SINK = build / "vrx-relay", build / "bench" / "sink"
    MESHLOAD, ACCOUNTING = build / "tools" / "meshload" / "meshload", build / "bench" / "accounting_bench"
    if args.smoke:
        args.reps, args.seconds, args.nodes, args.paced_rate = 1, 1, [2], 50
        args.api_nodes, args.handshake_conns, args.wrk_connections, args.bench_min_time = 5, 20, 4, 0.01
    else:
        args.reps, args.seconds, args.nodes, args.paced_rate = 3, 4, [1, 50, 500], 100
        args.api_nodes, args.handshake_conns, args.wrk_connections, args.bench_min_time = 500, 5000, 64, 0.5
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 20000)), hard))
    for binary in (RELAY, SINK, MESHLOAD, ACCOUNTING):
        if not binary.exists():
            sys.exit(f"{binary} is missing: build first (make build)")

    accounting = bench_accounting(args)
    ingest = bench_ingest(args)
    api, latency = bench_api(args)
    memory = bench_memory(args)
    if args.smoke:
        print("smoke: every benchmark ran")
        return
    write_report(args, ingest, accounting, api, latency, memory)


if __name__ == "__main__":
    main()
