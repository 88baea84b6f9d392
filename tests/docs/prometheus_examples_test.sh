#!/usr/bin/env bash
# Keeps the Prometheus examples of docs/ true: the scrape configuration and the alert rules load in
# promtool, every alert fires on the relays of its unit test that should trigger it and on no
# other, and every metric name and label value in the rules, their tests and the documented
# queries is one the relay exports. A renamed family or a mistyped label would otherwise leave a
# rule that loads fine and never fires.
# Usage: prometheus_examples_test.sh PROJECT_SOURCE_DIR
set -euo pipefail

root=${1:?usage: prometheus_examples_test.sh PROJECT_SOURCE_DIR}
dir=$root/docs/prometheus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

command -v promtool >/dev/null || fail "promtool not found (scripts/install-deps installs it)"
# Debian's python3, which has the yaml module; the python3 first on PATH may not.
/usr/bin/python3 -c 'import yaml' 2>/dev/null || fail "/usr/bin/python3 without yaml (python3-yaml)"

echo "== the scrape configuration as shipped"
promtool check config --syntax-only "$dir/prometheus.yml"

echo "== the scrape configuration with its files in place"
# promtool also checks that the token, certificate and rule files exist. The example names them
# under /etc/prometheus; a copy here names the same files under the work directory instead.
sed "s#/etc/prometheus/#$work/#g" "$dir/prometheus.yml" >"$work/prometheus.yml"
files=$(sed -nE 's/^[[:space:]]*(credentials_file|ca_file):[[:space:]]*([^[:space:]#]+).*/\2/p' \
  "$work/prometheus.yml")
[[ -n $files ]] || fail "prometheus.yml names no credentials_file or ca_file"
for f in $files; do
  [[ $f == "$work"/* ]] || fail "prometheus.yml names $f, outside /etc/prometheus"
  mkdir -p "$(dirname "$f")"
  printf 'placeholder' >"$f"
done
cp "$dir/vrx-relay-alerts.yml" "$work/"
promtool check config "$work/prometheus.yml"

echo "== the alert rules and their unit test"
promtool check rules "$dir/vrx-relay-alerts.yml"
promtool test rules "$dir/vrx-relay-alerts.test.yml"

echo "== names, labels, coverage and quotes"
/usr/bin/python3 - "$root" "$work/documented-queries.yml" <<'PYTHON'
import re
import sys

import yaml

root, queries_out = sys.argv[1], sys.argv[2]
errors = []

# The families the relay exports, and the values of their fixed labels.
FAMILIES = {
    "vrx_relay_build_info", "vrx_relay_mesh_engine_info", "vrx_relay_start_time_seconds",
    "vrx_relay_connected_nodes", "vrx_relay_log_lines_dropped_total",
    "vrx_relay_max_nodes", "vrx_relay_draining", "vrx_relay_mesh_segments", "vrx_relay_received_frames_total",
    "vrx_relay_received_bytes_total", "vrx_relay_credited_frames_total",
    "vrx_relay_credited_bytes_total", "vrx_relay_handshakes_total", "vrx_relay_disconnects_total",
    "vrx_relay_accept_errors_total", "vrx_relay_api_connections_refused_total",
    "vrx_relay_api_held_answer_bytes", "vrx_relay_api_requests_total",
    "vrx_relay_api_request_duration_seconds", "vrx_relay_tls_handshake_failures_total",
    "vrx_relay_reloads_total", "vrx_relay_reload_failures_total",
    "vrx_relay_tls_certificate_expiry_timestamp_seconds",
    "vrx_relay_process_resident_memory_bytes", "vrx_relay_process_cpu_seconds_total",
    "vrx_relay_process_open_fds", "vrx_relay_process_max_fds",
}
HISTOGRAMS = {"vrx_relay_api_request_duration_seconds"}
NAMES = FAMILIES | {h + s for h in HISTOGRAMS for s in ("_bucket", "_sum", "_count")}
LABEL_VALUES = {
    "outcome": {"registered", "timed_out", "too_short", "full", "duplicate_id", "read_error"},
    "cause": {"end_of_stream", "read_error", "stale", "shutdown", "kicked"},
    "listener": {"mesh", "api"},
    "file": {"api_token", "tls_certificate"},
    "engine": {"io_uring", "epoll", "iocp"},
    "route": {"/health", "/ready", "/api/v1/admin/drain", "/api/v1/relay/status", "/api/v1/relay/nodes",
              "/api/v1/relay/nodes/{node_id}", "/api/v1/relay/stats", "/api/v1/relay/segments",
              "/api/v1/relay/metrics", "unmatched"},
}
NAME = re.compile(r"vrx_relay_[a-z_]+")
# Exact matches and exclusions only: a regular expression's alternatives are not split here.
LABEL = re.compile(r'\b(outcome|cause|listener|file|route)\s*(?:=|!=)\s*"([^"]*)"')


def check_text(where, text):
    found = NAME.findall(text)
    for name in found:
        if name not in NAMES:
            errors.append(f"{where}: {name} is not a metric of the relay")
    for label, value in LABEL.findall(text):
        if value not in LABEL_VALUES[label]:
            errors.append(f'{where}: {label}="{value}" is not a value the relay exports')
    return found


def load(path):
    with open(f"{root}/{path}", encoding="utf-8") as f:
        return f.read()


# The rules: every expression uses exported names only, and the set is not empty.
rules_text = load("docs/prometheus/vrx-relay-alerts.yml")
rules = yaml.safe_load(rules_text)
alerts = {}
for group in rules["groups"]:
    for rule in group["rules"]:
        alerts[rule["alert"]] = rule
if not alerts:
    errors.append("vrx-relay-alerts.yml holds no alert")
used = []
for alert, rule in alerts.items():
    used += check_text(f"alert {alert}", rule["expr"])
    for text in rule.get("annotations", {}).values():
        check_text(f"alert {alert} annotation", text)
if not used:
    errors.append("no rule expression uses a vrx_relay_ metric")

# The scrape jobs reach the metrics endpoint as the API serves it, and are named so that the
# VrxRelayDown expression selects them.
config = yaml.safe_load(load("docs/prometheus/prometheus.yml"))
down = re.search(r'job=~"([^"]+)"', alerts.get("VrxRelayDown", {}).get("expr", ""))
if not down:
    errors.append("VrxRelayDown does not select the relays' jobs by name")
for job in config["scrape_configs"]:
    name = job["job_name"]
    if job.get("scheme") != "https":
        errors.append(f"job {name}: scheme is not https")
    if job.get("metrics_path") != "/api/v1/relay/metrics":
        errors.append(f"job {name}: metrics_path is not /api/v1/relay/metrics")
    auth = job.get("authorization", {})
    if auth.get("type", "Bearer") != "Bearer" or "credentials_file" not in auth:
        errors.append(f"job {name}: no bearer token from a credentials_file")
    tls = job.get("tls_config", {})
    if "ca_file" not in tls and not tls.get("insecure_skip_verify"):
        errors.append(f"job {name}: tls_config neither pins a certificate nor skips verification")
    if down and not re.fullmatch(down.group(1), name):
        errors.append(f"job {name}: not selected by VrxRelayDown's {down.group(0)}")

# The unit test: its series use exported names and label values, every alert is shown firing,
# and every group that shows an alert firing also holds a relay on which it stays quiet.
tests_text = load("docs/prometheus/vrx-relay-alerts.test.yml")
tests = yaml.safe_load(tests_text)
fired = {alert: 0 for alert in alerts}
for group in tests["tests"]:
    instances = set()
    for series in group["input_series"]:
        check_text(f"test {group.get('name')}", series["series"])
        instances.update(re.findall(r'instance="([^"]*)"', series["series"]))
    firing = {}
    for case in group.get("alert_rule_test", []):
        alert = case["alertname"]
        if alert not in alerts:
            errors.append(f"test {group.get('name')}: no alert {alert}")
            continue
        for exp in case.get("exp_alerts") or []:
            fired[alert] += 1
            firing.setdefault(alert, set()).add(exp["exp_labels"].get("instance"))
    for alert, on in firing.items():
        if not instances - on:
            errors.append(f"test {group.get('name')}: no relay on which {alert} stays quiet")
for alert, count in fired.items():
    if count == 0:
        errors.append(f"alert {alert}: the unit test never shows it firing")

# The documents: their metric names and label values, and their PromQL examples, collected as
# recording rules for promtool to parse.
queries = []
for doc in ("docs/api.md", "docs/deployment.md"):
    text = load(doc)
    check_text(doc, text)
    for block in re.findall(r"```promql\n(.*?)```", text, re.S):
        for line in block.splitlines():
            if line.strip() and not line.lstrip().startswith("#"):
                queries.append((doc, line.strip()))
if not queries:
    errors.append("no ```promql example found in docs/api.md or docs/deployment.md")
with open(queries_out, "w", encoding="utf-8") as f:
    yaml.safe_dump({"groups": [{"name": "documented-queries", "rules": [
        {"record": f"documented:query_{i}", "expr": q} for i, (_, q) in enumerate(queries)]}]}, f)

# deployment.md quotes both files whole; a quote must not drift from its file.
deployment = load("docs/deployment.md")
for path in ("docs/prometheus/prometheus.yml", "docs/prometheus/vrx-relay-alerts.yml"):
    quote = re.search(r"<!-- quoted from " + re.escape(path) + r" -->\n```yaml\n(.*?)```",
                      deployment, re.S)
    if not quote:
        errors.append(f"docs/deployment.md does not quote {path}")
    elif quote.group(1) != load(path):
        errors.append(f"docs/deployment.md quotes an outdated {path}")

for e in errors:
    print("FAIL:", e, file=sys.stderr)
print(f"{len(alerts)} alerts, {len(set(used))} metric names in their expressions, "
      f"{len(queries)} documented queries")
sys.exit(1 if errors else 0)
PYTHON

echo "== the documented queries parse"
promtool check rules "$work/documented-queries.yml"
echo "PASS"
