#!/usr/bin/python3
"""Three relays behind two HAProxy instances that weigh them by the relays' capacity agents,
watched by Prometheus and Alertmanager, as scripts/fleet.py runs them. In turn: 1400 paced nodes
through both balancers must spread evenly without a refusal; a rolling restart of every relay
(drain, kick its nodes, restart, undrain) under 900 nodes must keep every node away for seconds at
most, count no byte twice and leave the alerts silent; 1200 nodes through one balancer outlive a
relay killed and started again.

    fleet_test.py --relay PATH --meshload PATH        the whole fleet (about four minutes)
    fleet_test.py --check-config                      the deploy/fleet files load in their tools

It runs in a private network namespace of its own, so the fixed ports never collide with a relay
already running on the machine.
"""

import argparse
import json
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


sys.path.insert(0, str(ROOT / "scripts"))
import fleet as fleet_module  # noqa: E402 (scripts/ is not a package)
wait_for = fleet_module.wait_for

NODES = 1200
RELAYS = 3
MAX_NODES = 500
# Through both balancers at once, 93% of the fleet's places: none may be refused as full, and the
# relays must end within BALANCED of each other.
SPREAD_NODES = 1400
SPREAD_WAVES = 4  # SPREAD_NODES / (2 * SPREAD_WAVES) nodes through each balancer a wave
SPREAD_WAVE_GAP = 1.5  # s, more than the agent check's interval of 1 s
BALANCED = 0.10
# Under the rolling restart: two relays must hold them all while the third restarts.
ROLLING_NODES = 900
# The longest a node may be away during the rolling restart.
AWAY_MAX = 5.0
# Each node's paced frames: RATE a second of SIZE bytes.
RATE = 10
SIZE = 256
# Nodes of a dead relay must be registered elsewhere within this many seconds.
RECONNECT_WITHIN = 10
# VrxRelayDown's `for: 2m`, one evaluation interval, and the way to Alertmanager.
ALERT_WITHIN = 120 + 30

failures = []


def check(condition, message):
    print(("ok:   " if condition else "FAIL: ") + message, flush=True)
    if not condition:
        failures.append(message)


def metric(text, name, labels=""):
    match = re.search(rf"(?m)^{re.escape(name + labels)} (\S+)$", text)
    return float(match.group(1)) if match else None


def registered(relay):
    return relay.get("/api/v1/relay/stats")["connected_nodes"]


def check_config():
    """Writes the fleet's configuration as the fleet does and has each tool check its file."""
    with tempfile.TemporaryDirectory() as scratch:
        fleet = fleet_module.Fleet(Path(scratch) / "fleet", "/bin/false", RELAYS)
        fleet.write_configuration()
        for relay in fleet.relays:
            # promtool wants the files that the scrape configuration names to exist.
            relay.data_dir.mkdir()
            (relay.data_dir / "viewer-token").write_text("token\n")
            (relay.data_dir / "tls-cert.pem").write_text("")
        commands = [
            ["haproxy", "-c", "-f", "haproxy.cfg"],
            ["promtool", "check", "config", "prometheus.yml"],
            ["amtool", "check-config", "alertmanager.yml"],
            ["haproxy", "-c", "-f", str(fleet_module.DEPLOY / "haproxy-segments.cfg")],
        ]
        for command in commands:
            result = subprocess.run(command, cwd=fleet.dir, capture_output=True, text=True)
            check(result.returncode == 0,
                  f"{' '.join(command)}: {(result.stdout + result.stderr).strip()}")
        haproxy = (fleet.dir / "haproxy.cfg").read_text()
        servers = re.findall(r"(?m)^    server (relay-\d+) (\S+)$", haproxy)
        check(servers == [(r.name, f"{r.address}:5355") for r in fleet.relays],
              f"haproxy.cfg balances the fleet's {RELAYS} relays: {servers}")
        check("check port 8444 check-ssl" in haproxy,
              "HAProxy checks the relays' API, not their mesh port")
        check("weight 100 agent-check agent-port 5356" in haproxy,
              "HAProxy weighs the relays by their capacity agents")
        second = (fleet.dir / "haproxy-2.cfg").read_text()
        check("bind 127.0.0.2:5355" in second and "bind 127.0.0.1" not in second,
              "the second balancer binds addresses of its own")
    check_excerpts()


def check_excerpts():
    """The HAProxy lines that docs/deployment.md shows are lines of the files that are run."""
    doc = (ROOT / "docs" / "deployment.md").read_text()
    sources = {name: strip_indent((fleet_module.DEPLOY / name).read_text())
               for name in ("haproxy.cfg", "haproxy-segments.cfg")}
    excerpts = re.findall(r"(?ms)^ *```haproxy\n(.*?)^ *```", doc)
    check(len(excerpts) >= 2, f"docs/deployment.md shows {len(excerpts)} HAProxy excerpts")
    for excerpt in excerpts:
        found = [name for name, text in sources.items() if strip_indent(excerpt) in text]
        check(bool(found), f"docs/deployment.md's excerpt starting {excerpt.split(chr(10))[0]!r} "
              f"is in deploy/fleet ({found})")


def strip_indent(text):
    return "\n".join(line.strip() for line in text.splitlines()) + "\n"


def start_load(args, balancer, nodes, prefix):
    """meshload through one balancer, its nodes named by `prefix`, dialling again when cut."""
    return subprocess.Popen(
        [args.meshload, "--addr", f"{balancer}:5355", "--nodes", str(nodes), "--id-prefix", prefix,
         "--mode", "paced", "--rate", str(RATE), "--size", str(SIZE), "--handshake-gap", "1000",
         "--reconnect", "--duration", "600", "--json", "--quiet"],
        stdout=subprocess.PIPE, text=True)


def end_load(loads):
    """SIGINT to each meshload; their reports."""
    for load in loads:
        load.send_signal(signal.SIGINT)
    reports = []
    for load in loads:
        out, _ = load.communicate(timeout=30)
        reports.append(json.loads(out))
        print(f"meshload: {json.dumps(reports[-1])}", flush=True)
    return reports


def refused_full(relay):
    return metric(relay.metrics(), "vrx_relay_handshakes_total", '{outcome="full"}') or 0


def received(relay):
    return relay.get("/api/v1/relay/stats")["total_bytes_recv"]


def in_every_balancer(fleet, relay, state):
    return all(fleet.balancer_states(i)[relay.name].startswith(state)
               for i in range(len(fleet.balancers)))


def settle(fleet):
    """Waits until the relays are empty and every balancer has heard so from their agents: the
    weights lag the relays by an agent check, and a burst of nodes meeting the weights of the
    phase before would go by them."""
    wait_for("every connection's end seen", lambda: all(registered(r) == 0 for r in fleet.relays),
             30)
    wait_for("every balancer weighing the relays as empty", lambda: all(
        all(w == 100 for w in fleet.balancer_weights(i).values()) and
        all(s == "UP" for s in fleet.balancer_states(i).values())
        for i in range(len(fleet.balancers))), 15)


def run_spread(args, fleet):
    """SPREAD_NODES through both balancers, half each: no refusal, an even spread."""
    relays = fleet.relays
    refused_before = sum(refused_full(r) for r in relays)
    # The nodes come in waves, through both balancers at once, a little more than an agent
    # check apart: within one burst every balancer still weighs the relays as they were before
    # it, so a relay whose agent happened to answer in the middle of it would be passed over for
    # the rest of the burst by that balancer alone.
    per_wave = SPREAD_NODES // (2 * SPREAD_WAVES)
    loads = []
    for wave in range(SPREAD_WAVES):
        if wave:
            time.sleep(SPREAD_WAVE_GAP)
        loads += [start_load(args, fleet.balancers[i], per_wave, f"{side}{wave}")
                  for i, side in enumerate(("a", "b"))]
    try:
        counts = wait_for(f"{SPREAD_NODES} nodes registered through two balancers", lambda: (
            c := [registered(r) for r in relays]) and sum(c) == SPREAD_NODES and c, 60)
        refused = sum(refused_full(r) for r in relays) - refused_before
        check(refused == 0, f"two balancers, {SPREAD_NODES} nodes of {RELAYS * MAX_NODES} places: "
              f"{refused} refused as full")
        check(max(counts) <= min(counts) * (1 + BALANCED),
              f"the relays end within {BALANCED:.0%} of each other: {counts}")
    finally:
        reports = end_load(loads)
    check(all(r["errors"] == 0 and r["nodes_away"] == 0 for r in reports),
          f"no dial failed and no connection broke: errors {[r['errors'] for r in reports]}")


def run_rolling_restart(args, fleet):
    """Every relay in turn: drain, its nodes kicked to the others, restart, undrain."""
    relays = fleet.relays
    began = time.monotonic()
    # What the relays have counted so far, and what they count from now on: a restart starts a
    # relay's count again, so each one's count is taken just before.
    counted = {r.name: -received(r) for r in relays}
    refused = {r.name: -refused_full(r) for r in relays}
    half = ROLLING_NODES // 2
    loads = [start_load(args, fleet.balancers[i], half, prefix)
             for i, prefix in enumerate(("c", "d"))]
    try:
        wait_for(f"{ROLLING_NODES} nodes registered", lambda: sum(
            registered(r) for r in relays) == ROLLING_NODES, 60)
        for relay in relays:
            others = [r for r in relays if r is not relay]
            step = time.monotonic()
            state = relay.drain(True)
            check(state["draining"], f"{relay.name} in drain with {state['connected_nodes']} nodes")
            wait_for(f"both balancers draining {relay.name}",
                     lambda: in_every_balancer(fleet, relay, "DRAIN"), 10)
            kicked = relay.kick_all()
            moved = wait_for(f"{relay.name}'s nodes moved", lambda: registered(relay) == 0 and (
                c := [registered(r) for r in others]) and sum(c) == ROLLING_NODES and c, 30)
            check(True, f"{relay.name}: {kicked} nodes kicked, all on {moved} "
                  f"{time.monotonic() - step:.1f} s after the drain")
            counted[relay.name] += received(relay)
            refused[relay.name] += refused_full(relay)
            status = relay.kill(signal.SIGTERM)
            check(status == 0, f"{relay.name} stopped in order (status {status})")
            relay.start()
            counted[relay.name] -= received(relay)
            refused[relay.name] -= refused_full(relay)
            state = relay.drain(False)
            check(not state["draining"], f"{relay.name} restarted and out of drain")
            wait_for(f"both balancers taking {relay.name} back",
                     lambda: in_every_balancer(fleet, relay, "UP"), 15)
        wait_for(f"{ROLLING_NODES} nodes registered after the restarts", lambda: sum(
            registered(r) for r in relays) == ROLLING_NODES, 30)
        window = time.monotonic() - began
    finally:
        reports = end_load(loads)
    away = max(r["away_max_seconds"] for r in reports)
    check(all(r["nodes_away"] == 0 for r in reports),
          f"rolling restart: every node back; {sum(r['reconnects'] for r in reports)} "
          f"reconnects, longest away {away:.2f} s, p99 "
          f"{max(r['away_p99_seconds'] for r in reports):.2f} s")
    check(away <= AWAY_MAX, f"no node away longer than {AWAY_MAX} s ({away:.2f} s)")
    wait_for("every connection's end seen", lambda: all(registered(r) == 0 for r in relays), 30)
    for relay in relays:
        counted[relay.name] += received(relay)
        refused[relay.name] += refused_full(relay)
    check(True, f"rolling restart: nodes refused as full by the relays {refused} "
          f"(a drained relay refuses as a full one)")
    sent = sum(r["bytes"] for r in reports)
    lost = sum(r["lost_bytes"] for r in reports)
    total = sum(counted.values())
    check(sent - lost <= total <= sent,
          f"rolling restart: the relays counted {total} bytes {counted}; meshload sent {sent}, "
          f"{lost} of them on connections that broke: {max(0, total - sent)} counted twice")
    firing = fleet.prometheus_query(
        f'max_over_time(ALERTS{{alertstate="firing"}}[{int(window) + 30}s])')
    check(firing == [] and fleet.alerts_all() == [],
          f"no alert fired during the rolling restart: {firing}")


def run_fleet(args):
    fleet = fleet_module.Fleet(args.dir, args.relay, RELAYS)
    started = time.monotonic()
    fleet.start()
    print(f"fleet up in {time.monotonic() - started:.1f} s:\n{fleet.describe()}", flush=True)
    try:
        settle(fleet)
        run_spread(args, fleet)
        settle(fleet)
        run_rolling_restart(args, fleet)
        settle(fleet)
    except BaseException:
        fleet.stop()
        raise
    run_kill(args, fleet, started)


def run_kill(args, fleet, started):
    """NODES through one balancer; a relay killed, its nodes on the others, started again."""
    relays = fleet.relays
    # The counts of the phases before.
    baseline = {r.name: received(r) for r in relays}
    victim = relays[1]
    survivors = [r for r in relays if r is not victim]
    load = None
    try:
        # Paced frames, and a second between a node's ID and its first frame: behind a balancer
        # the ID may otherwise reach the relay together with data, and the relay's handshake is
        # one read, so those bytes would be the handshake's and never counted.
        load = subprocess.Popen(
            [args.meshload, "--addr", "127.0.0.1:5355", "--nodes", str(NODES), "--mode", "paced",
             "--rate", str(RATE), "--size", str(SIZE), "--handshake-gap", "1000", "--reconnect",
             "--duration", "600", "--json", "--quiet"],
            stdout=subprocess.PIPE, text=True)

        counts = wait_for(f"{NODES} nodes registered", lambda: (
            c := [registered(r) for r in relays]) and sum(c) == NODES and c, 60)
        check(all(c >= NODES / RELAYS * 0.75 for c in counts),
              f"the nodes spread over the relays: {counts}")

        # Traffic on every relay before one dies, so that the dead one takes counted bytes and
        # bytes in flight with it.
        flowing = time.monotonic()
        wait_for("frames on every relay", lambda: all(
            r.get("/api/v1/relay/stats")["total_bytes_recv"] > 0 for r in relays) and
            time.monotonic() - flowing > 3, 30)
        victim_counted = victim.get("/api/v1/relay/stats")["total_bytes_recv"] - \
            baseline[victim.name]
        killed_at = time.monotonic()
        status = victim.kill(signal.SIGKILL)
        check(status == -signal.SIGKILL, f"{victim.name} killed (status {status})")

        wait_for(f"HAProxy taking {victim.name} out", lambda: fleet.balancer_states()[
            victim.name].startswith("DOWN"), 15)
        check(True, f"HAProxy took {victim.name} out after {time.monotonic() - killed_at:.1f} s")

        full = wait_for("the survivors full", lambda: all(
            registered(r) == MAX_NODES for r in survivors) and time.monotonic(), 30)
        check(full - killed_at <= RECONNECT_WITHIN,
              f"the survivors hold {MAX_NODES} nodes each {full - killed_at:.1f} s after the kill "
              f"(within {RECONNECT_WITHIN} s)")

        # Full, their agents say "drain": the balancer sends them no more, and what reached them
        # before it heard is refused by the relays themselves.
        wait_for("the full survivors drained", lambda: all(
            fleet.balancer_states()[r.name].startswith("DRAIN") for r in survivors), 10)
        refused = [refused_full(r) for r in survivors]
        check(True, f"the survivors, full, take no more: HAProxy has them in DRAIN; "
              f"they refused {refused} themselves")

        ids = [n["node_id"] for r in survivors for n in r.get("/api/v1/relay/nodes")["nodes"]]
        check(len(ids) == 2 * MAX_NODES and len(set(ids)) == len(ids),
              f"no node registered twice: {len(ids)} registrations, {len(set(ids))} IDs")

        wait_for("Prometheus seeing the dead relay", lambda: fleet.target_up(victim) == 0, 20)
        check(all(fleet.target_up(r) == 1 for r in survivors),
              f"Prometheus: {victim.name}'s target down, the others up, "
              f"{time.monotonic() - killed_at:.1f} s after the kill")

        alerts = wait_for("VrxRelayDown in Alertmanager", lambda: fleet.alerts("VrxRelayDown"),
                          ALERT_WITHIN)
        jobs = sorted(a["labels"].get("job") for a in alerts)
        check(jobs == [f"vrx-relay-{victim.index}"] and alerts[0]["status"]["state"] == "active",
              f"VrxRelayDown reached Alertmanager for {jobs}, "
              f"{time.monotonic() - killed_at:.1f} s after the kill")

        restarted_at = time.monotonic()
        victim.start()
        wait_for(f"HAProxy taking {victim.name} back", lambda: fleet.balancer_states()[
            victim.name] == "UP", 15)
        back = wait_for("every node registered again", lambda: (
            c := [registered(r) for r in relays]) and sum(c) == NODES and c, 30)
        check(back[1] == NODES - 2 * MAX_NODES,
              f"{victim.name} back in rotation: new connections reach it, "
              f"{back} nodes {time.monotonic() - restarted_at:.1f} s after its restart")
        ids = [n["node_id"] for r in relays for n in r.get("/api/v1/relay/nodes")["nodes"]]
        check(len(set(ids)) == NODES, f"{NODES} distinct nodes registered, none twice")

        load.send_signal(signal.SIGINT)
        out, _ = load.communicate(timeout=30)
        report = json.loads(out)
        print(f"meshload: {json.dumps(report)}", flush=True)
        check(load.returncode == 0 and report["nodes_away"] == 0,
              f"meshload ends with every node up (status {load.returncode})")
        check(report["reconnects"] >= NODES / RELAYS * 0.75,
              f"meshload counted {report['reconnects']} reconnects; longest away "
              f"{report['away_max_seconds']:.1f} s (the nodes that found no place until the "
              f"restart)")

        wait_for("every connection's end seen", lambda: all(registered(r) == 0 for r in relays), 30)
        # The victim counts from its restart; the others from the baseline.
        counted = {r.name: received(r) - (0 if r is victim else baseline[r.name])
                   for r in relays}
        expected = report["bytes"] - report["lost_bytes"]
        check(sum(counted.values()) == expected,
              f"the relays counted {sum(counted.values())} bytes {counted}; meshload sent "
              f"{report['bytes']}, {report['lost_bytes']} of them on connections that broke")
        # What broke is what the dead relay had counted, and at most the frames of its nodes for
        # the moment between that reading and the kill, plus the time a write takes to fail.
        in_flight = report["lost_bytes"] - victim_counted
        check(0 <= in_flight <= NODES // RELAYS * RATE * SIZE * 3,
              f"{victim.name} had counted {victim_counted} bytes before the kill; "
              f"{in_flight} more were in flight on its connections")
    finally:
        if load is not None and load.poll() is None:
            load.kill()
            load.wait()
        statuses = fleet.stop()
    check(all(s == 0 for s in statuses.values()),
          f"SIGTERM to the fleet: every relay exits 0 {statuses}")
    print(f"fleet test took {time.monotonic() - started:.0f} s", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--relay")
    parser.add_argument("--meshload")
    parser.add_argument("--dir", default=str(ROOT / "build" / "fleet-test"))
    parser.add_argument("--check-config", action="store_true")
    parser.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.check_config:
        check_config()
    else:
        if not (args.relay and args.meshload):
            parser.error("--relay and --meshload are needed")
        if not args.in_netns:
            fleet_module.in_private_netns(
                [sys.executable, str(Path(__file__).resolve()), "--in-netns", *sys.argv[1:]])
        try:
            run_fleet(args)
        except (RuntimeError, TimeoutError) as err:
            check(False, str(err))
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
