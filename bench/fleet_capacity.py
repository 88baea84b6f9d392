#!/usr/bin/python3
"""How many paced nodes this machine carries through the fleet of scripts/fleet.py (three relays
behind HAProxy, watched by Prometheus), against one relay that the nodes reach directly, and what
each costs in CPU per GB.

A load "is carried" when, in every one of a few runs, meshload reports no error and no late frame
and the relays counted every byte it sent. Node counts rise in steps until a load is not carried
or the limit is reached (500 nodes a relay). The CPU per GB is that of the serving side (the relays, and HAProxy for the
fleet), from runs of the same load on both, interleaved. Nothing is pinned: the load generator
shares the cores, as on a busy host.

The figures replace the "Fleet" section of docs/performance.md (bench/run.py keeps that section
when it writes the rest). --smoke runs each part for a moment and writes nothing.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SECTION_START = "<!-- fleet: written by bench/fleet_capacity.py -->"
SECTION_END = "<!-- /fleet -->"


sys.path.insert(0, str(ROOT / "scripts"))
import fleet as fleet_module  # noqa: E402 (scripts/ is not a package)
from run import cpu_seconds  # noqa: E402 (bench/run.py, beside this file)


class Setup:
    """Where the nodes connect, the relays that serve them and the processes that do the work."""

    def __init__(self, name, addr, relays, pids, balancer=lambda: []):
        self.name, self.addr, self.relays, self.pids = name, addr, relays, pids
        self.balancer = balancer  # the pids of the balancer, among pids

    def received(self):
        return sum(r.get("/api/v1/relay/stats")["total_bytes_recv"] for r in self.relays)

    def registered(self):
        return sum(r.get("/api/v1/relay/stats")["connected_nodes"] for r in self.relays)

    def cpu(self):
        return sum(cpu_seconds(pid) for pid in self.pids())

    def balancer_cpu(self):
        return sum(cpu_seconds(pid) for pid in self.balancer())


def run_load(args, setup, nodes):
    """One paced run of `nodes` nodes; what meshload and the relays saw."""
    before_bytes, before_cpu, before_balancer = setup.received(), setup.cpu(), setup.balancer_cpu()
    out = subprocess.run(
        [str(args.meshload), "--addr", setup.addr, "--nodes", str(nodes), "--mode", "paced",
         "--rate", str(args.rate), "--size", str(args.size), "--duration", str(args.seconds),
         "--handshake-gap", "1000", "--json", "--quiet"],
        capture_output=True, text=True, check=False)
    report = json.loads(out.stdout)
    fleet_module.wait_for("the nodes' ends", lambda: setup.registered() == 0, 60)
    counted = setup.received() - before_bytes
    cpu = setup.cpu() - before_cpu
    balancer = setup.balancer_cpu() - before_balancer
    carried = (report["errors"] == 0 and report["late"] == 0 and report["bytes"] > 0
               and counted == report["bytes"])
    result = {"setup": setup.name, "nodes": nodes, "carried": carried, "late": report["late"],
              "errors": report["errors"], "sent": report["bytes"], "counted": counted,
              "cpu_s": cpu, "cpu_s_per_gb": cpu / (counted / 1e9) if counted else None,
              "balancer_share": balancer / cpu if cpu else 0}
    print(json.dumps(result), flush=True)
    return result


def largest_carried(args, setup, limit):
    """Node counts in steps of args.step up to limit: the largest carried by every one of
    args.confirm runs, and every run. A count carried once but not twice is not carried."""
    runs = []
    best = 0
    for nodes in range(args.step, limit + 1, args.step):
        batch = [run_load(args, setup, nodes) for _ in range(args.confirm)]
        runs += batch
        if not all(run["carried"] for run in batch):
            break
        best = nodes
    return best, runs


def capacity_note(fleet_best, single_best):
    if fleet_best > single_best:
        return (f"On this one machine the fleet carries {fleet_best / single_best:.1f}x the nodes "
                "of one relay; spread over machines, each relay would carry what one relay "
                "carries alone.")
    return ("On this one machine the fleet carries no more nodes than one relay: its relays, "
            "HAProxy and the load share the same cores. A fleet adds capacity when its relays run "
            "on machines of their own.")


def section(args, fleet_best, single_best, fleet_cpu, single_cpu, share, common, relays):
    ratio = statistics.median(fleet_cpu) / statistics.median(single_cpu)
    per_node = f"{args.rate} frames of {args.size} bytes a second"
    limit_note = lambda best, limit: " (the relays' limit)" if best == limit else ""
    return "\n".join([
        SECTION_START,
        "## Fleet",
        "",
        f"`make fleet` on this machine ({os.cpu_count()} cores): {relays} relays behind HAProxy,",
        "scraped by Prometheus, against one relay that the nodes reach directly. Each node sends",
        f"{per_node}; a load is carried when, in each of {args.confirm} runs of {args.seconds} s, "
        "meshload reports no error and no late frame and the relays counted every byte sent. Node "
        f"counts rise in steps of {args.step}. The load generator shares the cores.",
        "",
        "| | nodes carried | per relay | CPU s per GB (serving side) |",
        "|---|---:|---:|---:|",
        f"| fleet: {relays} relays + HAProxy | {fleet_best}{limit_note(fleet_best, 500 * relays)} "
        f"| {fleet_best // relays} | {statistics.median(fleet_cpu):.1f} |",
        f"| one relay, direct | {single_best}{limit_note(single_best, 500)} | {single_best} "
        f"| {statistics.median(single_cpu):.1f} |",
        "",
        f"CPU per GB compares {common} nodes on both (medians of {len(fleet_cpu)} interleaved runs "
        f"of {args.seconds} s): the fleet costs {ratio:.2f}x the CPU of one relay for the same bytes, "
        f"{share:.0%} of it in HAProxy, which copies every byte once more. "
        + capacity_note(fleet_best, single_best),
        "",
        "Reproduce: `make bench-fleet` (a few minutes; rewrites this section).",
        SECTION_END,
    ])


def write_section(text):
    path = ROOT / "docs" / "performance.md"
    doc = path.read_text()
    if SECTION_START in doc:
        head, rest = doc.split(SECTION_START, 1)
        doc = head + text + rest.split(SECTION_END, 1)[1]
    else:
        head, tail = doc.split("## Reproduce", 1)
        doc = head + text + "\n\n## Reproduce" + tail
    path.write_text(doc)
    print(f"wrote the Fleet section of {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--smoke", action="store_true", help="a moment of each part; writes nothing")
    parser.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.in_netns:
        fleet_module.in_private_netns(
            [sys.executable, str(Path(__file__).resolve()), "--in-netns", *sys.argv[1:]])
    build = Path(args.build)
    args.relay, args.meshload = build / "vrx-relay", build / "tools" / "meshload" / "meshload"
    if args.smoke:
        args.rate, args.size, args.seconds, args.step, args.reps, args.confirm = 10, 1400, 2, 20, 1, 1
        fleet_limit, single_limit = 40, 20
    else:
        args.rate, args.size, args.seconds, args.step, args.reps, args.confirm = 100, 1400, 6, 100, 3, 2
        fleet_limit, single_limit = 1500, 500

    with tempfile.TemporaryDirectory(prefix="vrx-fleet-bench-") as scratch:
        fleet = fleet_module.Fleet(Path(scratch) / "fleet", args.relay)
        single = fleet_module.Fleet(Path(scratch) / "single", args.relay, 1, network="127.0.2")
        try:
            fleet.start()
            (single.dir / "logs").mkdir(parents=True)
            single.relays[0].start()
            fleet_setup = Setup("fleet", "127.0.0.1:5355", fleet.relays, lambda: [
                r.process.pid for r in fleet.relays] + [fleet.services["haproxy"].pid],
                lambda: [fleet.services["haproxy"].pid])
            single_setup = Setup("single", f"{single.relays[0].address}:5355", single.relays,
                                 lambda: [single.relays[0].process.pid])
            fleet_best, _ = largest_carried(args, fleet_setup, fleet_limit)
            single_best, _ = largest_carried(args, single_setup, single_limit)
            common = min(fleet_best, single_best)
            if common == 0:
                sys.exit("fleet_capacity: not even the first step was carried")
            fleet_cpu, single_cpu, shares = [], [], []
            for _ in range(args.reps):
                run = run_load(args, fleet_setup, common)
                fleet_cpu.append(run["cpu_s_per_gb"])
                shares.append(run["balancer_share"])
                single_cpu.append(run_load(args, single_setup, common)["cpu_s_per_gb"])
        finally:
            fleet.stop()
            single.stop()
    text = section(args, fleet_best, single_best, fleet_cpu, single_cpu, statistics.median(shares),
                   common, len(fleet.relays))
    print(text)
    if args.smoke:
        return 0
    write_section(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
