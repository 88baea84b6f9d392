#!/usr/bin/python3
"""Every route of the API's router has its path in docs/openapi.yaml, and the other way round.

    /usr/bin/python3 tests/docs/openapi_routes_test.py --routes build/tests/route_table \
        --openapi docs/openapi.yaml

The routes come from the router itself (route_table prints what the server's route table
holds), so a route added in src/api/routes.cpp without its documentation fails here. A pattern
without a trailing slash is documented under the same path; one with a trailing slash serves a
subtree and is documented as the single templated segment below it ("/api/v1/relay/nodes/" as
"/api/v1/relay/nodes/{node_id}"). The metrics label of a route is that documented path, so that
dashboards and the document name a route alike. A documented path that no route serves fails
too.

Runs under Debian's python3 with python3-yaml.
"""

import argparse
import re
import subprocess
import sys

import yaml


def documented_path(pattern, paths):
    """The path of the document that stands for a router pattern, or None."""
    if not pattern.endswith("/"):
        return pattern if pattern in paths else None
    below = re.compile(re.escape(pattern) + r"\{[^/{}]+\}")
    found = [p for p in paths if below.fullmatch(p)]
    return found[0] if len(found) == 1 else None


def problems(routes, paths):
    """What is wrong between the router's (pattern, label) pairs and the documented paths."""
    out = []
    served = set()
    for pattern, label in routes:
        path = documented_path(pattern, paths)
        if path is None:
            out.append(f"route {pattern!r} has no path in the document")
            continue
        served.add(path)
        if label != path:
            out.append(f"route {pattern!r} is labelled {label!r} in the metrics, "
                       f"but documented as {path!r}")
    out += [f"documented path {p!r} is served by no route" for p in paths if p not in served]
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True, help="the route_table executable")
    parser.add_argument("--openapi", required=True, help="docs/openapi.yaml")
    args = parser.parse_args()

    listing = subprocess.run([args.routes], check=True, capture_output=True, text=True).stdout
    routes = [tuple(line.split("\t")) for line in listing.splitlines()]
    if not routes or any(len(r) != 2 for r in routes):
        print(f"FAIL: unexpected route table:\n{listing}", file=sys.stderr)
        return 1
    with open(args.openapi, encoding="utf-8") as f:
        paths = list(yaml.safe_load(f)["paths"])

    found = problems(routes, paths)
    for p in found:
        print(f"FAIL: {p}", file=sys.stderr)
    if found:
        return 1
    print(f"{len(routes)} routes, each documented; {len(paths)} documented paths, each served")
    return 0


if __name__ == "__main__":
    sys.exit(main())
