#!/usr/bin/python3
"""A fleet of relays on one machine: N relays behind two HAProxy instances, watched by Prometheus,
alerting through Alertmanager, all inside a private network namespace of its own.

    scripts/fleet.py [--relays N] [--relay PATH] [--dir DIR]

Relay i listens on 127.0.1.i (mesh 5355, API 8444, capacity agent 5356) with its data directory
DIR/relay-i, where the fleet makes its viewer credential for Prometheus; nodes connect to either
HAProxy, on 127.0.0.1:5355 or 127.0.0.2:5355. The configuration comes from deploy/fleet/ and the alert
rules from docs/prometheus/, copied into DIR. Ctrl+C (or SIGTERM) stops everything it started and
reports how each relay ended.

The fleet test and bench/fleet_capacity.py import this file for the Fleet class, which starts,
kills and restarts the parts one by one.
"""

import argparse
import ctypes
import http.client
import json
import os
import re
import resource
import shutil
import signal
import ssl
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parent.parent
DEPLOY = ROOT / "deploy" / "fleet"
RULES = ROOT / "docs" / "prometheus" / "vrx-relay-alerts.yml"

MESH_PORT = 5355
API_PORT = 8444
AGENT_PORT = 5356
# The balancers: each binds its mesh frontend and its stats page on an address of its own.
BALANCER_ADDRESSES = ("127.0.0.1", "127.0.0.2")
BALANCER = (BALANCER_ADDRESSES[0], MESH_PORT)
HAPROXY_STATS = "http://127.0.0.1:8404/"
PROMETHEUS = "http://127.0.0.1:9090"
ALERTMANAGER = "http://127.0.0.1:9093"

PR_SET_PDEATHSIG = 1

# Every node holds two descriptors in HAProxy, one in its relay and one in the load tool.
OPEN_FILES = 16384


def relay_address(index, network="127.0.1"):
    """Relay i (from 1) has a loopback address of its own, so every relay keeps the default ports."""
    return f"{network}.{index}"


def _end_with_parent():
    """In a child before exec: the part gets SIGTERM should the fleet itself die, even by SIGKILL,
    so that no relay or balancer outlives it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def in_private_netns(argv):
    """Runs argv again inside a new network namespace with loopback up, as a user may too (-r)."""
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--net", "--map-root-user"]
    script = 'ip link set lo up && exec "$@"'
    os.execvp(unshare[0], [*unshare, "--", "sh", "-c", script, "sh", *argv])


def wait_for(what, check, timeout, interval=0.2):
    """Polls check() until it returns a true value, which it returns; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            result = check()
            if result:
                return result
        except (OSError, http.client.HTTPException, ValueError) as err:
            last = err
        if time.monotonic() > deadline:
            raise TimeoutError(f"fleet: {what} not within {timeout} s" + (f" ({last})" if last else ""))
        time.sleep(interval)


def _unverified():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def api_get(address, path, token=None, timeout=5):
    """(status, body) of an HTTPS GET to a relay's API."""
    return api_request(address, "GET", path, token, timeout)


def api_request(address, method, path, token=None, timeout=5):
    """(status, body) of one HTTPS request to a relay's API."""
    conn = http.client.HTTPSConnection(address, API_PORT, context=_unverified(), timeout=timeout)
    try:
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        conn.request(method, path, headers=headers)
        response = conn.getresponse()
        return response.status, response.read().decode()
    finally:
        conn.close()


def http_json(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return json.load(response)


class Relay:
    def __init__(self, fleet, index):
        self.fleet = fleet
        self.index = index
        self.name = f"relay-{index}"
        self.address = relay_address(index, fleet.network)
        self.data_dir = fleet.dir / self.name
        self.log_path = fleet.dir / "logs" / f"{self.name}.log"
        self.process = None

    @property
    def token(self):
        """The admin token, for what changes the relay (drain, kick)."""
        return (self.data_dir / "api-token").read_text().strip()

    @property
    def viewer(self):
        """The viewer credential, for everything that only reads."""
        return (self.data_dir / "viewer-token").read_text().strip()

    def make_viewer_credential(self):
        """The relay's own way, before its first start; a credential made stays for restarts."""
        if (self.data_dir / "viewer-token").exists():
            return
        subprocess.run([str(self.fleet.relay_binary), "--make-credential", "viewer",
                        "--data-dir", str(self.data_dir)], check=True, stdout=subprocess.DEVNULL)

    def start(self):
        self.make_viewer_credential()
        log = open(self.log_path, "ab")
        self.process = subprocess.Popen(
            [str(self.fleet.relay_binary),
             "--mesh-listen", f"{self.address}:{MESH_PORT}",
             "--api-listen", f"{self.address}:{API_PORT}",
             "--agent-listen", f"{self.address}:{AGENT_PORT}",
             "--data-dir", str(self.data_dir)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=_end_with_parent)
        log.close()
        wait_for(f"{self.name} healthy", self.healthy, 30)

    def healthy(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"fleet: {self.name} exited with status {self.process.returncode}"
                               f"; see {self.log_path}")
        status, body = api_get(self.address, "/health", timeout=2)
        return status == 200 and json.loads(body).get("status") == "healthy"

    def _authorised(self, path):
        """The body of a GET with the viewer credential; fails unless 200."""
        status, body = api_get(self.address, path, self.viewer)
        if status != 200:
            raise RuntimeError(f"fleet: {self.name} GET {path}: {status} {body}")
        return body

    def admin(self, method, path):
        """The parsed JSON answer of a request with the admin token; fails unless 200."""
        status, body = api_request(self.address, method, path, self.token)
        if status != 200:
            raise RuntimeError(f"fleet: {self.name} {method} {path}: {status} {body}")
        return json.loads(body)

    def drain(self, on=True):
        return self.admin("PUT" if on else "DELETE", "/api/v1/admin/drain")

    def kick_all(self):
        """Disconnects every node the relay has, on one kept-alive connection; how many."""
        conn = http.client.HTTPSConnection(self.address, API_PORT, context=_unverified(),
                                           timeout=10)
        kicked = 0
        try:
            for node in self.get("/api/v1/relay/nodes")["nodes"]:
                conn.request("DELETE", "/api/v1/relay/nodes/" + node["node_id"],
                             headers={"Authorization": f"Bearer {self.token}"})
                response = conn.getresponse()
                response.read()
                kicked += response.status == 200  # 404: it left on its own meanwhile
        finally:
            conn.close()
        return kicked

    def get(self, path):
        """The parsed JSON answer of an authorised GET; fails unless 200."""
        return json.loads(self._authorised(path))

    def metrics(self):
        return self._authorised("/api/v1/relay/metrics")

    def kill(self, sig=signal.SIGKILL):
        self.process.send_signal(sig)
        return self.process.wait()

    def alive(self):
        return self.process is not None and self.process.poll() is None


class Fleet:
    """The parts of one fleet, started into the current network namespace."""

    def __init__(self, directory, relay_binary, relays=3, network="127.0.1",
                 balancers=len(BALANCER_ADDRESSES)):
        self.dir = Path(directory).resolve()
        self.network = network
        self.relay_binary = Path(relay_binary).resolve()
        self.relays = [Relay(self, i) for i in range(1, relays + 1)]
        self.balancers = list(BALANCER_ADDRESSES[:balancers])
        self.services = {}

    @staticmethod
    def balancer_name(index):
        """The service name of balancer `index` (from 0): "haproxy", "haproxy-2", ..."""
        return "haproxy" if index == 0 else f"haproxy-{index + 1}"

    # -- configuration -----------------------------------------------------------------------

    def write_configuration(self):
        """The deploy/fleet files, adjusted to the number of relays, and the alert rules."""
        if self.dir.exists():
            shutil.rmtree(self.dir)
        (self.dir / "logs").mkdir(parents=True)
        count = len(self.relays)

        haproxy = (DEPLOY / "haproxy.cfg").read_text()
        servers = "".join(f"    server {r.name} {r.address}:{MESH_PORT}\n" for r in self.relays)
        haproxy, found = re.subn(r"(?m)^    server relay-\d+ .*\n(?:    server relay-\d+ .*\n)*",
                                 servers, haproxy)
        if found != 1:
            raise RuntimeError("fleet: deploy/fleet/haproxy.cfg has no block of server lines")
        (self.dir / "haproxy.cfg").write_text(haproxy)
        # The others: the same file, bound to addresses of their own.
        for i, address in enumerate(self.balancers[1:], start=1):
            (self.dir / f"{self.balancer_name(i)}.cfg").write_text(
                haproxy.replace(f"bind {BALANCER_ADDRESSES[0]}:", f"bind {address}:"))

        prometheus = yaml.safe_load((DEPLOY / "prometheus.yml").read_text())
        pattern = json.dumps(prometheus["scrape_configs"][0])
        prometheus["scrape_configs"] = [
            json.loads(pattern.replace("relay-1", r.name).replace(relay_address(1), r.address))
            for r in self.relays]
        (self.dir / "prometheus.yml").write_text(
            f"# deploy/fleet/prometheus.yml for {count} relays\n" + yaml.safe_dump(prometheus))
        shutil.copy(DEPLOY / "alertmanager.yml", self.dir / "alertmanager.yml")
        shutil.copy(RULES, self.dir / RULES.name)

    # -- the parts ---------------------------------------------------------------------------

    def _service(self, name, argv):
        log = open(self.dir / "logs" / f"{name}.log", "ab")
        self.services[name] = subprocess.Popen(argv, cwd=self.dir, stdin=subprocess.DEVNULL,
                                               stdout=log, stderr=subprocess.STDOUT,
                                               start_new_session=True,
                                               preexec_fn=_end_with_parent)
        log.close()

    def _service_alive(self, name):
        process = self.services[name]
        if process.poll() is not None:
            raise RuntimeError(f"fleet: {name} exited with status {process.returncode}; "
                               f"see {self.dir / 'logs' / (name + '.log')}")
        return True

    def start(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < OPEN_FILES:
            raise RuntimeError(f"fleet: needs {OPEN_FILES} open files, the hard limit is {hard}")
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, OPEN_FILES), hard))
        self.write_configuration()
        for relay in self.relays:
            relay.start()
        self._service("alertmanager", [
            "prometheus-alertmanager", "--config.file=alertmanager.yml",
            "--storage.path=alertmanager-data", "--web.listen-address=127.0.0.1:9093",
            "--cluster.listen-address="])
        self._service("prometheus", [
            "prometheus", "--config.file=prometheus.yml", "--storage.tsdb.path=prometheus-data",
            "--web.listen-address=127.0.0.1:9090"])
        for i in range(len(self.balancers)):
            name = self.balancer_name(i)
            self._service(name, ["haproxy", "-db", "-f", "haproxy.cfg" if i == 0 else f"{name}.cfg"])
        for i in range(len(self.balancers)):
            wait_for(f"{self.balancer_name(i)}'s relays up", lambda: self._service_alive(
                self.balancer_name(i)) and all(
                state == "UP" for state in self.balancer_states(i).values()), 30)
        wait_for("Alertmanager ready", lambda: self._service_alive("alertmanager") and
                 urllib.request.urlopen(ALERTMANAGER + "/-/ready", timeout=2).status == 200, 60)
        wait_for("Prometheus scraping every relay", lambda: self._service_alive("prometheus") and
                 all(self.target_up(r) == 1 for r in self.relays), 60)

    def balancer_rows(self, index=0):
        """Each relay's row of the stats CSV of balancer `index`, by relay name."""
        url = f"http://{self.balancers[index]}:8404/;csv"
        with urllib.request.urlopen(url, timeout=2) as response:
            lines = response.read().decode().splitlines()
        header = lines[0].lstrip("# ").split(",")
        rows = {}
        for line in lines[1:]:
            row = dict(zip(header, line.split(",")))
            if row.get("pxname") == "relays" and row.get("svname", "").startswith("relay-"):
                rows[row["svname"]] = row
        return rows

    def balancer_states(self, index=0):
        """Each relay's state in the rotation of balancer `index`: UP, DOWN, DRAIN (its agent says
        it takes no new nodes), or a transition such as "UP 1/2"."""
        return {name: row["status"] for name, row in self.balancer_rows(index).items()}

    def balancer_weights(self, index=0):
        """Each relay's weight in balancer `index`, as its agent last set it (100: empty)."""
        return {name: int(row["weight"]) for name, row in self.balancer_rows(index).items()}

    def prometheus_query(self, query):
        url = PROMETHEUS + "/api/v1/query?" + urllib.parse.urlencode({"query": query})
        answer = http_json(url)
        if answer.get("status") != "success":
            raise RuntimeError(f"fleet: Prometheus query {query}: {answer}")
        return answer["data"]["result"]

    def target_up(self, relay):
        """Prometheus's `up` for the relay's target, or None before its first scrape."""
        result = self.prometheus_query(f'up{{job="vrx-relay-{relay.index}"}}')
        return int(result[0]["value"][1]) if result else None

    def alerts(self, name):
        """The alerts of that name that Alertmanager holds, with their labels."""
        url = ALERTMANAGER + "/api/v2/alerts?" + urllib.parse.urlencode(
            {"filter": f'alertname="{name}"'})
        return http_json(url)

    def alerts_all(self):
        """Every alert Alertmanager holds as active."""
        return http_json(ALERTMANAGER + "/api/v2/alerts?active=true&silenced=false"
                         "&inhibited=false&unprocessed=true")

    def stop(self, timeout=20):
        """SIGTERM to every relay, then to the rest; the relays' exit statuses by name."""
        statuses = {}
        for relay in self.relays:
            if relay.alive():
                relay.process.send_signal(signal.SIGTERM)
        for relay in self.relays:
            if relay.process is not None:
                try:
                    statuses[relay.name] = relay.process.wait(timeout)
                except subprocess.TimeoutExpired:
                    relay.process.kill()
                    statuses[relay.name] = relay.process.wait()
        for process in self.services.values():
            if process.poll() is None:
                process.terminate()
        for process in self.services.values():
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return statuses

    def describe(self):
        lines = []
        for relay in self.relays:
            lines.append(f"  {relay.name:<13} mesh {relay.address}:{MESH_PORT}   "
                         f"API https://{relay.address}:{API_PORT}/   "
                         f"status page https://{relay.address}:{API_PORT}/ui/   "
                         f"data {relay.data_dir}")
        lines += [
            f"  {self.balancer_name(i):<13} nodes connect to {address}:{MESH_PORT}   "
            f"rotation http://{address}:8404/" for i, address in enumerate(self.balancers)]
        lines += [
            f"  {'prometheus':<13} {PROMETHEUS}/   (targets: {PROMETHEUS}/targets, "
            f"alerts: {PROMETHEUS}/alerts)",
            f"  {'alertmanager':<13} {ALERTMANAGER}/",
            f"  logs          {self.dir / 'logs'}",
        ]
        return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--relays", type=int, default=3, help="how many relays (default 3, at most 254)")
    parser.add_argument("--relay", default=str(ROOT / "build" / "vrx-relay"),
                        help="the relay executable (default build/vrx-relay)")
    parser.add_argument("--dir", default=str(ROOT / "build" / "fleet"),
                        help="where configuration, data and logs go (default build/fleet; emptied first)")
    parser.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not 1 <= args.relays <= 254:
        parser.error("--relays must be from 1 to 254")
    if not args.in_netns:
        in_private_netns([sys.executable, str(Path(__file__).resolve()), "--in-netns", *sys.argv[1:]])

    signal.signal(signal.SIGTERM, signal.default_int_handler)
    fleet = Fleet(args.dir, args.relay, args.relays)
    try:
        fleet.start()
        print(f"fleet: {len(fleet.relays)} relays behind {len(fleet.balancers)} HAProxy "
              f"instances, watched by Prometheus and "
              f"Alertmanager, in a private network namespace:")
        print(fleet.describe())
        print(f"fleet: reach them from another terminal with: "
              f"nsenter --net=/proc/{os.getpid()}/ns/net bash")
        print(f"fleet: e.g. {ROOT / 'build/tools/meshload/meshload'} --nodes 900 --mode paced "
              f"--rate 10 --size 256 --handshake-gap 1000 --duration 60 --reconnect")
        print("fleet: Ctrl+C stops everything", flush=True)
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    except (RuntimeError, TimeoutError) as err:
        print(err, file=sys.stderr)
        fleet.stop()
        return 1
    print("\nfleet: stopping", flush=True)
    statuses = fleet.stop()
    for name, status in statuses.items():
        print(f"fleet: {name} exited with status {status}")
    return 0 if all(status == 0 for status in statuses.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
