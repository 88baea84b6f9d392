#!/usr/bin/python3
"""docs/openapi.yaml against the answers of the real relay.

    /usr/bin/python3 tests/process/openapi_test.py --relay build/vrx-relay \
        --openapi docs/openapi.yaml [unittest options]

The relay runs on free ports with three mesh nodes that stream a little, so that every list has
items and every counter moves. Every answer the test gets must be one the document lists for
its path and method (paths it does not list fall under its `x-other-paths`), with the
documented content type, the documented required headers and a body that validates against
the documented schema (JSON Schema 2020-12, references resolved in the document). Two tables
drive the requests: named scenarios that expect a particular status, and one request per
status that the document lists for each path and method. At the end every documented
path + method + status must have been answered, unless UNPRODUCIBLE says why it cannot be.

Runs under Debian's python3 with python3-yaml and python3-jsonschema.
"""

import argparse
import json
import os
import re
import sys
import threading
import unittest
import warnings

import jsonschema
import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_relay import LiveRelay, wait_until  # noqa: E402

RELAY_BINARY = None
OPENAPI_PATH = None

METHODS = ("get", "head", "options", "post", "put", "patch", "delete", "trace")
ROLE_BELOW = {"operator": "viewer", "admin": "operator"}
OTHER = "x-other-paths"  # what the document says of every path it does not list

# Documented (path, method, status) that no request of this test can bring about, each with the
# reason. None at present: every status the document lists is produced below.
UNPRODUCIBLE = {}

# A zone half an hour off whole hours: the local-time pattern must take an offset, while the
# status endpoint's start time must still read UTC.
TZ = "VRX-5:30"

NODES = (b"a1b2c3d4", b"0badc0de", b"feedf00d")
KICKED_NODE = "c0ffee01"  # connected just before it is kicked, so that NODES stay
KNOWN_NODE = NODES[0].decode()
UNKNOWN_NODE = "0123456789abcdef0123456789abcdef"  # 32 hex digits, the longest valid ID
MAX_BODY = 1024 * 1024
MAX_HEAD = 64 * 1024
KEEPALIVE_SECONDS = 5  # nodes silent for 45 s are dropped; a slow run must not lose them


class Document:
    """The OpenAPI document: operations by path and method, responses, schema validation."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.doc = yaml.safe_load(f)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            self.resolver = jsonschema.RefResolver(base_uri="", referrer=self.doc)
        self.templates = []
        for template in self.doc["paths"]:
            pattern = re.sub(r"\\\{(\w+)\\\}", r"(?P<\1>[^/]*)", re.escape(template))
            self.templates.append((template, re.compile(f"^{pattern}$")))

    def deref(self, obj):
        while isinstance(obj, dict) and "$ref" in obj:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                _, obj = self.resolver.resolve(obj["$ref"])
        return obj

    def path_item(self, template):
        return self.doc[OTHER] if template == OTHER else self.doc["paths"][template]

    def match(self, target):
        """The documented path template of a request target, or OTHER."""
        path = target.split("?", 1)[0]
        for template, pattern in self.templates:
            if pattern.match(path):
                return template
        return OTHER

    def operations(self):
        """(template, method, operation) for every documented operation, x-other-paths too."""
        for template in [*self.doc["paths"], OTHER]:
            item = self.path_item(template)
            for method in METHODS:
                if method in item:
                    yield template, method, item[method]

    def response(self, operation, status):
        responses = operation["responses"]
        for key in (str(status), f"{str(status)[0]}XX", "default"):
            if key in responses:
                return self.deref(responses[key])
        return None

    def errors(self, schema, instance):
        """The validation errors of `instance` against `schema`, as texts."""
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            validator = jsonschema.Draft202012Validator(schema, resolver=self.resolver)
            return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}"
                    for e in validator.iter_errors(instance)]


def walk(node, path=()):
    """Every dict in a YAML tree, with its location."""
    if isinstance(node, dict):
        yield path, node
        for key, value in node.items():
            yield from walk(value, (*path, key))
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from walk(value, (*path, i))


class Request:
    """One request of a table; `expect` is the status it must get, None for any documented one."""

    def __init__(self, method, target, expect, *, role=None, token=True, headers=(), body=None,
                 skip_host=False, expect_body=None, expect_headers=None, around=None):
        self.method = method
        self.target = target
        self.expect = expect
        self.role = role
        self.token = token
        self.headers = list(headers)
        self.body = body
        self.skip_host = skip_host
        self.expect_body = expect_body
        self.expect_headers = expect_headers or {}
        self.around = around  # a context manager for the relay's state the request needs

    def __str__(self):
        who = f" as {self.role}" if self.role else ""
        return f"{self.method.upper()} {self.target[:80]}{who} -> {self.expect or 'documented'}"


def forbidden(role):
    return f'{{"error":"forbidden","required_role":"{role}"}}\n'.encode()


def scenarios(token):
    """The answers that matter by name, each with the status it must get."""
    status = "/api/v1/relay/status"
    node = f"/api/v1/relay/nodes/{KNOWN_NODE}"
    return [
        ("health needs no credentials", Request("get", "/health", 200, token=False)),
        ("admin by default", Request("get", status, 200)),
        ("viewer may read", Request("get", "/api/v1/relay/nodes", 200, role="viewer")),
        ("stats", Request("get", "/api/v1/relay/stats", 200, role="viewer")),
        ("segments", Request("get", "/api/v1/relay/segments", 200, role="viewer")),
        ("metrics as viewer", Request("get", "/api/v1/relay/metrics", 200, role="viewer")),
        ("history as viewer", Request("get", "/api/v1/relay/history", 200, role="viewer")),
        ("history without a token", Request("get", "/api/v1/relay/history", 401, token=False)),
        ("a node by its ID", Request("get", node, 200, role="viewer")),
        ("node_id missing", Request("get", "/api/v1/relay/nodes/", 400,
                                    expect_body=b'{"error":"node_id required"}\n')),
        ("node_id not hex", Request("get", "/api/v1/relay/nodes/xyz", 400,
                                    expect_body=b'{"error":"invalid node_id format"}\n')),
        ("node_id of 33 hex digits", Request("get", f"/api/v1/relay/nodes/{UNKNOWN_NODE}0", 400,
                                             expect_body=b'{"error":"invalid node_id format"}\n')),
        ("unknown node", Request("get", f"/api/v1/relay/nodes/{UNKNOWN_NODE}", 404,
                                 expect_body=b'{"error":"node not found"}\n')),
        ("IDs are not case-folded", Request("get", f"/api/v1/relay/nodes/{KNOWN_NODE.upper()}",
                                            404)),
        ("no token", Request("get", status, 401, token=False)),
        ("wrong token", Request("get", status, 401, token="Bearer " + "0" * len(token))),
        ("token under another scheme", Request("get", status, 401, token=f"Basic {token}")),
        ("two blanks before the token", Request("get", status, 401, token=f"Bearer  {token}")),
        ("token and one byte more", Request("get", status, 401, token=f"Bearer {token}0")),
        ("scheme name in lower case", Request("get", status, 200, token=f"bearer {token}")),
        ("/health/ is not public", Request("get", "/health/", 401, token=False)),
        ("viewer POST", Request("post", status, 403, role="viewer",
                                expect_body=forbidden("operator"))),
        ("role header with blanks and capitals", Request("post", status, 403, role=" Viewer ",
                                                         expect_body=forbidden("operator"))),
        ("role header naming no role means admin", Request("post", status, 405, role="root")),
        ("viewer DELETE on a node path", Request("delete", node, 403, role="viewer",
                                                 expect_body=forbidden("operator"))),
        ("operator PUT on a node path", Request("put", node, 405, role="operator")),
        ("operator POST to purge", Request("post", "/api/v1/relay/nodes/purge", 403,
                                           role="operator", expect_body=forbidden("admin"))),
        ("admin DELETE to purge", Request("delete", "/api/v1/relay/nodes/purge", 400,
                                          role="admin",
                                          expect_body=b'{"error":"invalid node_id format"}\n')),
        ("ready needs no credentials", Request("get", "/ready", 200, token=False)),
        ("/ready/ is not public", Request("get", "/ready/", 401, token=False)),
        ("drain as operator", Request("put", "/api/v1/admin/drain", 403, role="operator",
                                      expect_body=forbidden("admin"))),
        ("HEAD as viewer", Request("head", status, 405, role="viewer")),
        ("OPTIONS as viewer", Request("options", "/api/v1/relay/stats", 405, role="viewer")),
        ("metrics HEAD as viewer", Request("head", "/api/v1/relay/metrics", 405, role="viewer")),
        ("metrics POST as viewer", Request("post", "/api/v1/relay/metrics", 403, role="viewer",
                                           expect_body=forbidden("operator"))),
        ("unknown path as admin", Request("get", "/api/v1/relay/unknown", 404)),
        ("unknown path, viewer POST", Request("post", "/api/v1/relay/unknown", 403,
                                              role="viewer", expect_body=forbidden("operator"))),
        ("admin path as operator", Request("get", "/api/v1/admin/users", 403, role="operator",
                                           expect_body=forbidden("admin"))),
        ("doubled slash", Request("get", "//api/v1/relay/status?x=1", 301,
                                  expect_headers={"Location": "/api/v1/relay/status?x=1"})),
        ("dot-dot node ID", Request("get", "/api/v1/relay/nodes/..", 301,
                                    expect_headers={"Location": "/api/v1/relay"})),
        ("target too long", Request("get", f"{status}?{'q' * MAX_HEAD}", 414)),
        ("head too large", Request("get", status, 431, headers=[("X-Pad", "p" * MAX_HEAD)])),
        ("body announced beyond 1 MiB", Request("get", status, 413,
                                                headers=[("Content-Length", str(MAX_BODY + 1))])),
        ("a body of 1 MiB is read and dropped", Request("get", status, 200,
                                                        body=b"b" * MAX_BODY)),
        ("no Host", Request("get", status, 400, skip_host=True)),
        ("two Host fields", Request("get", status, 400, skip_host=True,
                                    headers=[("Host", "a"), ("Host", "b")])),
        ("chunked twice", Request("post", status, 400,
                                  headers=[("Transfer-Encoding", "chunked, chunked")])),
        ("unmet expectation", Request("get", status, 417, headers=[("Expect", "200-ok")])),
        ("unknown transfer coding", Request("post", status, 501,
                                            headers=[("Transfer-Encoding", "gzip")])),
    ]


def concrete_path(template, purpose):
    """A request path for a documented template, or for OTHER, fit for `purpose`."""
    if template == OTHER:
        return {"redirect": "/api/v1/./unknown", "admin-only": "/api/v1/admin"}.get(
            purpose, "/api/v1/unknown")
    node_id = {"found": KNOWN_NODE, "missing": UNKNOWN_NODE, "redirect": ".."}.get(
        purpose, KNOWN_NODE)
    file = {"missing": "nothing-here.mjs", "redirect": ".."}.get(purpose, "index.html")
    return template.replace("{node_id}", node_id).replace("{file}", file)


# The server's own refusals, whatever the path and method: query, header fields, Host left out.
REFUSALS = {
    400: ("", [], True),
    413: ("", [("Content-Length", str(MAX_BODY + 1))], False),
    414: ("q" * MAX_HEAD, [], False),
    417: ("", [("Expect", "200-ok")], False),
    431: ("", [("X-Pad", "p" * MAX_HEAD)], False),
    501: ("", [("Transfer-Encoding", "gzip")], False),
}

# The statuses that recipe() knows how to bring about.
PROBES = (200, 301, 401, 403, 404, 405, *REFUSALS)


class kicked_node:
    """A node of its own for a kick to remove, connected for the time of the request."""

    def __init__(self, relay):
        self.relay = relay

    def __enter__(self):
        self.node = self.relay.connect_node(KICKED_NODE.encode())
        if not wait_until(lambda: any(n["node_id"] == KICKED_NODE for n in
                                      self.relay.get_json("/api/v1/relay/nodes")["nodes"])):
            raise AssertionError("the node to kick did not register")

    def __exit__(self, *exc):
        self.node.close()


class drained:
    """The relay in drain for the time of the request."""

    def __init__(self, relay):
        self.relay = relay

    def __enter__(self):
        self.relay.request("PUT", "/api/v1/admin/drain")

    def __exit__(self, *exc):
        self.relay.request("DELETE", "/api/v1/admin/drain")


def recipe(template, method, operation, status):
    """The request that makes the relay answer `status` for this path and method, where the
    document lists it; None when this test knows no way."""
    role = operation.get("x-required-role")
    token = operation.get("security") != []  # public operations get no credentials at all

    def path(purpose=None):
        return concrete_path(template, purpose)

    # A DELETE that reaches a node kicks it: only the node of its own may be asked for.
    if "{node_id}" in template and method == "delete":
        if status == 200:
            return Request(method, template.replace("{node_id}", KICKED_NODE), 200, role=role,
                           around=kicked_node)
        if status == 405:
            return None
    if status == 503 and template == "/ready":
        return Request(method, path(), 503, token=False, around=drained)

    if status == 200:
        return Request(method, path("found"), 200, role=role, token=token)
    if status == 301:
        return Request(method, path("redirect"), 301)
    if status == 304:
        return Request(method, path("found"), 304, token=token, headers=[("If-None-Match", "*")])
    if status == 401:
        return Request(method, path(), 401, token=False)
    if status == 403:
        if template == OTHER:
            if method in ("get", "head", "options"):
                return Request(method, path("admin-only"), 403, role="operator")
            return Request(method, path(), 403, role="viewer")
        if role not in ROLE_BELOW:
            return None  # nobody ranks below viewer
        body = None if method == "head" else forbidden(role)  # HEAD answers have no body
        return Request(method, path(), 403, role=ROLE_BELOW[role], expect_body=body)
    if status == 404:
        return Request(method, path("missing"), 404, role=role)
    if status == 405:
        return Request(method, path(), 405, role=role, token=token)
    if status in REFUSALS:
        query, headers, skip_host = REFUSALS[status]
        target = path() + (f"?{query}" if query else "")
        return Request(method, target, status, token=token, headers=headers, skip_host=skip_host)
    return None


class OpenAPITest(unittest.TestCase):
    doc = None
    relay = None
    answered = set()  # (template, method, status) that got a conforming answer

    @classmethod
    def setUpClass(cls):
        cls.doc = Document(OPENAPI_PATH)
        cls.relay = LiveRelay(RELAY_BINARY, env=dict(os.environ, TZ=TZ)).start()
        try:
            cls._bring_nodes()
        except BaseException:
            cls.relay.kill()
            raise

    @classmethod
    def _bring_nodes(cls):
        relay = cls.relay
        nodes = [relay.connect_node(node_id) for node_id in NODES]
        # The handshake read takes whatever came with the ID, so data follows registration.
        if not wait_until(lambda: relay.get_json("/api/v1/relay/nodes")["total"] == len(NODES)):
            raise AssertionError("nodes did not register:\n" + relay.log_text())
        for node in nodes:
            node.send(b"frame from " + node.node_id)
        if not wait_until(lambda: relay.get_json("/api/v1/relay/stats")["total_bytes_sent"] > 0):
            raise AssertionError("no frames were credited:\n" + relay.log_text())
        cls.stop_keepalive = threading.Event()

        def keepalive():
            while not cls.stop_keepalive.wait(KEEPALIVE_SECONDS):
                for node in nodes:
                    node.send(b".")

        cls.keepalive = threading.Thread(target=keepalive, daemon=True)
        cls.keepalive.start()

    @classmethod
    def tearDownClass(cls):
        if cls.relay is None:
            return
        cls.stop_keepalive.set()
        cls.keepalive.join()
        cls.relay.stop()  # SIGTERM; raises unless the exit status is 0

    # --- the checks ----------------------------------------------------------------------------

    def send(self, req):
        headers = list(req.headers)
        if req.role is not None:
            headers.append(("X-VRX-Role", req.role))
        return self.relay.request(req.method.upper(), req.target, headers, token=req.token,
                                  body=req.body, skip_host=req.skip_host)

    def check(self, req):
        """Sends `req`, then checks its status and that the answer is a documented one."""
        if req.around is not None:
            with req.around(self.relay):
                answer = self.send(req)
        else:
            answer = self.send(req)
        if req.expect is not None:
            self.assertEqual(answer.status, req.expect, f"{req}: {answer!r}")
        template = self.doc.match(req.target)
        operation = self.doc.path_item(template).get(req.method)
        self.assertIsNotNone(operation, f"{req.method} {template} is not documented")
        response = self.doc.response(operation, answer.status)
        self.assertIsNotNone(
            response, f"{req}: status {answer.status} is not documented for "
                      f"{req.method} {template}: {answer!r}")

        for name, header in response.get("headers", {}).items():
            header = self.doc.deref(header)
            value = answer.headers.get(name)
            if value is None:
                self.assertFalse(header.get("required"), f"{req}: no {name} header")
                continue
            if "schema" in header:
                self.assertEqual(self.doc.errors(header["schema"], value), [], f"{req}: {name}")
        for name, value in req.expect_headers.items():
            self.assertEqual(answer.headers.get(name), value, f"{req}: {name}")

        content = response.get("content")
        if not content:
            self.assertIsNone(answer.content_type, f"{req}: undocumented content type")
            self.assertEqual(answer.body, b"", f"{req}: undocumented body")
        else:
            self.assertIn(answer.content_type, content, f"{req}: content type")
            if req.method != "head":
                self.check_body(req, answer, content[answer.content_type]["schema"])
        if req.expect_body is not None:
            self.assertEqual(answer.body, req.expect_body, str(req))
        OpenAPITest.answered.add((template, req.method, answer.status))
        return answer

    def check_body(self, req, answer, schema):
        if answer.content_type == "application/json":
            self.assertTrue(answer.body.endswith(b"}\n"), f"{req}: one line feed after the value")
            value = json.loads(answer.body)
        else:
            value = answer.body.decode("utf-8")
        self.assertEqual(self.doc.errors(schema, value), [], f"{req}: {answer!r}")

    # --- the tests -----------------------------------------------------------------------------

    def test_document(self):
        doc = self.doc.doc
        self.assertEqual(doc["openapi"], "3.1.0")
        self.assertEqual(doc["info"]["version"], "0.1.0")
        for location, node in walk(doc):
            if "$ref" in node:
                with self.subTest(ref=node["$ref"], at="/".join(map(str, location))):
                    self.assertIsNotNone(self.doc.deref(node))
        for name, schema in doc["components"]["schemas"].items():
            with self.subTest(schema=name):
                jsonschema.Draft202012Validator.check_schema(schema)
                # A fixed text that holds JSON must hold the JSON it says it holds.
                if "contentSchema" in schema:
                    self.assertEqual(schema["contentMediaType"], "application/json")
                    self.assertEqual(
                        self.doc.errors(schema["contentSchema"], json.loads(schema["const"])), [])
        for template, method, operation in self.doc.operations():
            if template == OTHER or operation.get("security") == []:
                continue  # public: no role
            with self.subTest(path=template, method=method):
                role = operation.get("x-required-role")
                self.assertIn(role, ("viewer", "operator", "admin"))
                self.assertIn(f"Role: {role}", operation.get("description", ""))

    def test_live_state(self):
        # The schemas below are checked against lists with items and counters that moved.
        stats = self.relay.get_json("/api/v1/relay/stats")
        self.assertEqual(stats["connected_nodes"], len(NODES))
        self.assertGreater(stats["total_frames_recv"], 0)
        self.assertGreater(stats["total_bytes_sent"], 0)
        self.assertTrue(stats["started_at"].endswith("+05:30"), stats["started_at"])
        self.assertTrue(self.relay.get_json("/api/v1/relay/status")["started_at"].endswith("Z"))
        self.assertEqual(self.relay.get_json("/api/v1/relay/segments")["total"], 1)

    def test_scenarios(self):
        for name, req in scenarios(self.relay.token):
            with self.subTest(name, request=str(req)):
                self.check(req)

    def test_every_path_and_method(self):
        # Each probe goes to every path and method: where the document lists the probe's
        # status, that status must come; elsewhere whatever comes must be documented.
        for template, method, status in UNPRODUCIBLE:
            operation = self.doc.path_item(template).get(method)
            self.assertIsNotNone(operation and self.doc.response(operation, status),
                                 f"UNPRODUCIBLE names an undocumented answer: "
                                 f"{method} {template} {status}")
        wanted = []
        for template, method, operation in self.doc.operations():
            documented = {int(status) for status in operation["responses"]}
            for status in sorted(documented | set(PROBES)):
                if (template, method, status) in UNPRODUCIBLE:
                    continue
                req = recipe(template, method, operation, status)
                with self.subTest(path=template, method=method, status=status):
                    if status in documented:
                        wanted.append((template, method, status))
                        self.assertIsNotNone(req, "no request known to bring this answer about")
                    elif req is None:
                        continue
                    else:
                        req.expect = None
                    self.check(req)
        missing = [w for w in wanted if w not in OpenAPITest.answered]
        self.assertEqual(missing, [], "documented answers never seen")


def main():
    global RELAY_BINARY, OPENAPI_PATH
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--relay", required=True, help="the vrx-relay executable")
    parser.add_argument("--openapi", required=True, help="the OpenAPI document")
    args, rest = parser.parse_known_args()
    RELAY_BINARY = os.path.abspath(args.relay)
    OPENAPI_PATH = os.path.abspath(args.openapi)
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
