// Every GET endpoint of a live relay through the client that openapi-typescript and openapi-fetch
// make of docs/openapi.yaml, compiled with the types generated from it at test time: a path, a
// parameter or a member that the document does not have fails the compilation, and an answer the
// relay gives that it does not document fails openapi_client_test.py, which starts the relay,
// runs this file under `node --test` and checks each answer recorded here against the document.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { after, test } from "node:test";

import createClient from "openapi-fetch";

import type { paths } from "./schema.js";

function setting(name: string): string {
  const value = process.env[name];
  if (value === undefined || value === "") throw new Error(`${name} is not set`);
  return value;
}

const baseUrl = setting("VRX_API_URL");
const nodeID = setting("VRX_NODE_ID");

/** One answer as the relay sent it, for the document check that follows this run. */
interface Recorded {
  template: string;
  target: string;
  status: number;
  contentType: string | null;
  body: string;
}
const recorded: Recorded[] = [];
let template = "";

// The relay's own certificate is trusted through NODE_EXTRA_CA_CERTS and names 127.0.0.1: the
// client checks it as it would any other.
const client = createClient<paths>({
  baseUrl,
  headers: { Authorization: `Bearer ${setting("VRX_API_TOKEN")}` },
  redirect: "manual",
  fetch: async (request: Request) => {
    const response = await fetch(request);
    recorded.push({
      template,
      target: new URL(request.url).pathname,
      status: response.status,
      contentType: response.headers.get("Content-Type"),
      body: await response.clone().text(),
    });
    return response;
  },
});

/** Marks the calls that follow as ones to the documented path `path`. */
function calling<P extends keyof paths>(path: P): P {
  template = path;
  return path;
}

after(() => writeFileSync(setting("VRX_ANSWERS"), JSON.stringify(recorded, null, 1)));

test("health answers without a token", async () => {
  const { data, response } = await client.GET(calling("/health"), {
    headers: { Authorization: null },
  });
  assert.equal(response.status, 200);
  assert.equal(data?.status, "healthy");
  assert.match(data?.timestamp ?? "", /Z$/);
});

test("ready answers without a token while the relay takes nodes", async () => {
  const { data, response } = await client.GET(calling("/ready"), {
    headers: { Authorization: null },
  });
  assert.equal(response.status, 200);
  assert.equal(data?.status, "ready");
});

test("the drain state, for an admin", async () => {
  const { data, response } = await client.GET(calling("/api/v1/admin/drain"));
  assert.equal(response.status, 200);
  assert.equal(data?.draining, false);
  assert.equal(data?.connected_nodes, 1);
  assert.equal(data?.max_nodes, 500);
});

test("status counts the connected node", async () => {
  const { data, response } = await client.GET(calling("/api/v1/relay/status"));
  assert.equal(response.status, 200);
  assert.equal(data?.running, true);
  assert.equal(data?.connected_nodes, 1);
  assert.equal(data?.encryption.pfs, true);
});

test("status without a token is refused", async () => {
  const { data, error, response } = await client.GET(calling("/api/v1/relay/status"), {
    headers: { Authorization: null },
  });
  assert.equal(response.status, 401);
  assert.equal(data, undefined);
  assert.notEqual(error, undefined);
});

test("nodes lists the node", async () => {
  const { data, response } = await client.GET(calling("/api/v1/relay/nodes"));
  assert.equal(response.status, 200);
  assert.equal(data?.total, 1);
  assert.deepEqual(
    data?.nodes.map((n) => n.node_id),
    [nodeID],
  );
});

test("one node by its ID, and an ID that is not registered", async () => {
  const path = calling("/api/v1/relay/nodes/{node_id}");
  const known = await client.GET(path, { params: { path: { node_id: nodeID } } });
  assert.equal(known.response.status, 200);
  assert.equal(known.data?.node_id, nodeID);
  assert.ok((known.data?.bytes_recv ?? 0) >= 0);

  const unknown = await client.GET(path, {
    params: { path: { node_id: "0123456789abcdef" } },
    parseAs: "text",
  });
  assert.equal(unknown.response.status, 404);
});

test("stats", async () => {
  const { data, response } = await client.GET(calling("/api/v1/relay/stats"));
  assert.equal(response.status, 200);
  assert.equal(data?.connected_nodes, 1);
  assert.equal(data?.mesh_segments, 1);
});

test("segments", async () => {
  const { data, response } = await client.GET(calling("/api/v1/relay/segments"));
  assert.equal(response.status, 200);
  assert.equal(data?.total, 1);
  assert.deepEqual(data?.segments[0]?.node_ids, [nodeID]);
});

test("history", async () => {
  const { data, response } = await client.GET(calling("/api/v1/relay/history"));
  assert.equal(response.status, 200);
  assert.equal(data?.interval_ms, 10000);
  assert.ok(Array.isArray(data?.steps));
  assert.ok((data?.limits.max_nodes ?? 0) > 0);
});

test("metrics in the text format", async () => {
  const { data, response } = await client.GET(calling("/api/v1/relay/metrics"), {
    parseAs: "text",
  });
  assert.equal(response.status, 200);
  assert.match(data ?? "", /^# HELP vrx_relay_/m);
});

test("the status page's address redirects to its folder", async () => {
  const { response } = await client.GET(calling("/ui"), {
    headers: { Authorization: null },
    parseAs: "text",
  });
  assert.equal(response.status, 301);
  assert.equal(new URL(response.headers.get("Location") ?? "", baseUrl).pathname, "/ui/");
});

test("the status page's files, and one it does not have", async () => {
  const path = calling("/ui/{file}");
  for (const file of ["", "index.html"]) {
    const { data, response } = await client.GET(path, {
      params: { path: { file } },
      headers: { Authorization: null },
      parseAs: "text",
    });
    assert.equal(response.status, 200, file);
    assert.match(data ?? "", /<html/i, file);
  }
  const missing = await client.GET(path, {
    params: { path: { file: "no-such-file.txt" } },
    headers: { Authorization: null },
    parseAs: "text",
  });
  assert.equal(missing.response.status, 404);
});
