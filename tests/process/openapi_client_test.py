#!/usr/bin/env python3
"""A client generated from docs/openapi.yaml against the real relay: every GET endpoint.

    openapi_client_test.py --relay build/vrx-relay --openapi docs/openapi.yaml \
        --tools tools/openapi --work build/openapi-client

openapi-typescript turns the document into types, tsc compiles openapi_client.test.ts against
them (the calls must fit the document), and the result runs under `node --test` against a relay
on free ports with one node connected, trusting the relay's own certificate. Every answer it got
is then held to the document: a status documented for GET on its path, a documented content type
and a body that its schema admits; and every GET path of the document must have been called.
The npm packages come from tools/openapi (scripts/install-deps --openapi); nothing is fetched.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_relay import LiveRelay, wait_until  # noqa: E402
from openapi_test import Document  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_ID = "a1b2c3d4"


def run(command, **kwargs):
    print("+", " ".join(command), flush=True)
    subprocess.run(command, check=True, timeout=120, **kwargs)


def build_client(args):
    """The generated types and the compiled test in `args.work`; the path of the test's .js."""
    modules = os.path.join(args.tools, "node_modules")
    if not os.path.isdir(os.path.join(modules, "openapi-fetch")):
        sys.exit("openapi_client_test: tools/openapi's packages are missing; "
                 "run scripts/install-deps --openapi")
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    # The compiled test is an ES module that finds openapi-fetch beside it.
    os.symlink(modules, os.path.join(args.work, "node_modules"))
    with open(os.path.join(args.work, "package.json"), "w", encoding="utf-8") as f:
        json.dump({"type": "module", "private": True}, f)
    shutil.copy(os.path.join(HERE, "openapi_client.test.ts"), args.work)
    bin_dir = os.path.join(modules, ".bin")
    run([os.path.join(bin_dir, "openapi-typescript"), args.openapi,
         "--output", os.path.join(args.work, "schema.d.ts")])
    run([os.path.join(bin_dir, "tsc"), "--strict", "--noUncheckedIndexedAccess",
         "--target", "es2022", "--module", "nodenext", "--moduleResolution", "nodenext",
         "--types", "node", "--skipLibCheck", "--outDir", args.work,
         os.path.join(args.work, "openapi_client.test.ts")], cwd=args.work)
    return os.path.join(args.work, "openapi_client.test.js")


def problems(doc, answers):
    """What in the recorded answers the document does not say, and GET paths never called."""
    found = []
    for a in answers:
        what = f"GET {a['target']} -> {a['status']}"
        operation = doc.doc["paths"][a["template"]].get("get")
        if doc.match(a["target"]) != a["template"]:
            found.append(f"{what}: called as {a['template']}, which does not match")
            continue
        response = doc.response(operation, a["status"])
        if response is None:
            found.append(f"{what}: status not documented")
            continue
        content = response.get("content")
        if not content:
            if a["body"]:
                found.append(f"{what}: a body where none is documented")
            continue
        if a["contentType"] not in content:
            found.append(f"{what}: content type {a['contentType']} not documented")
            continue
        body = a["body"]
        if a["contentType"] == "application/json":
            body = json.loads(body)
        errors = doc.errors(content[a["contentType"]]["schema"], body)
        found += [f"{what}: {e}" for e in errors]
    called = {a["template"] for a in answers}
    found += [f"GET {path} was never called" for path, item in doc.doc["paths"].items()
              if "get" in item and path not in called]
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--relay", required=True)
    parser.add_argument("--openapi", required=True)
    parser.add_argument("--tools", required=True, help="tools/openapi, with its node_modules")
    parser.add_argument("--work", required=True, help="a folder of its own for generated files")
    args = parser.parse_args()
    args.openapi = os.path.abspath(args.openapi)
    args.tools = os.path.abspath(args.tools)
    args.work = os.path.abspath(args.work)

    script = build_client(args)
    answers_path = os.path.join(args.work, "answers.json")
    with LiveRelay(args.relay) as relay:
        relay.connect_node(NODE_ID.encode())
        if not wait_until(lambda: relay.get_json("/api/v1/relay/nodes")["total"] == 1):
            sys.exit("openapi_client_test: the node never registered")
        env = dict(os.environ,
                   VRX_API_URL=f"https://127.0.0.1:{relay.api_port}",
                   VRX_API_TOKEN=relay.token,
                   VRX_NODE_ID=NODE_ID,
                   VRX_ANSWERS=answers_path,
                   NODE_EXTRA_CA_CERTS=os.path.join(relay.data_dir, "tls-cert.pem"))
        run([shutil.which("node") or "node", "--test", script], env=env, cwd=args.work)

    with open(answers_path, encoding="utf-8") as f:
        answers = json.load(f)
    found = problems(Document(args.openapi), answers)
    for p in found:
        print(f"openapi_client_test: {p}")
    print(f"openapi_client_test: {len(answers)} answers checked against the document, "
          f"{len(found)} problems")
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
