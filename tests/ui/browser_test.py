#!/usr/bin/python3
"""The status page in a real browser, against the real executable.

    /usr/bin/python3 tests/ui/browser_test.py --relay build/vrx-relay \
        --screenshots build/ui-screenshots [unittest options]

Headless Chromium, driven through Selenium, goes through what an operator does: the page's
address as the relay logs it, the token form, a refused token, the dashboard with the relay's
own figures, three mesh nodes (one whose ID is markup), a node streaming, the node table's
filter and sort, an admin's drain and disconnect of a node, a viewer credential that gets no
such controls, a phone-sized window in the dark scheme, 20 nodes and then a full relay of 500
with a refused 501st, and the relay going away. The browser's console and every request
the page made are checked as well. Each state leaves a screenshot in the --screenshots
directory; the run lists them at its end.
"""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import (NoSuchElementException, StaleElementReferenceException,
                                        TimeoutException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "process"))
from live_relay import LiveRelay, wait_until  # noqa: E402

RELAY = None
SCREENSHOTS = None
SHOTS = []  # every screenshot taken, listed at the end of the run

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# Without the background-networking flags Chromium reaches out to its services, which a closed
# network refuses, and those refusals would land in the logs this test reads.
CHROMIUM_FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-default-apps", "--ignore-certificate-errors",
]

LAPTOP = {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False}
PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True}

ENDPOINTS = ("status", "stats", "nodes", "segments")  # asked every round
HISTORY = "history"  # asked once a step
STEP_S = 10  # the relay's history step
# A new step is sampled within STEP_S and the page asks for it within another STEP_S.
STEP_WAIT = 2 * STEP_S + 5
MAX_NODES = 500
# A page of the node table, and how tall the whole page may be with 500 nodes: two screens.
PAGE_ROWS = 25
MAX_PAGE_HEIGHT = 2 * 800
MESH = "mesh-alpha"
# Two plain IDs and one that is markup: node IDs are any 8 bytes, chosen by whoever connects.
PLAIN_A = "aaaa0001"
PLAIN_B = "bbbb0002"
MARKUP = "<script>"
# A node the admin phase connects, which goes away by another way while the page asks to kick it.
GONE = "cccc0003"
DRAIN = "/api/v1/admin/drain"
# What each node sends once all three are registered; all below 1 KiB, so the table shows bytes.
FIRST_SEND = {PLAIN_A: 1000, PLAIN_B: 300, MARKUP: 700}
# The streaming node: a chunk every STREAM_PACE s, STREAM_CHUNKS times (about 6 s).
STREAM_CHUNK = 4096
STREAM_PACE = 0.1
STREAM_CHUNKS = 60
# Nodes silent for 45 s are dropped; the later phases keep every node talking.
KEEPALIVE_S = 5
# WCAG's minimum for normal text (AA).
MIN_CONTRAST = 4.5
# A page that backs off asks two rounds of four in the 10 s after the banner (2 s, then 4 s
# later); one that kept its 2 s pace would ask five.
OBSERVE_MS = 10000
MAX_REQUESTS_OBSERVED = 12

UNITS = {"B": 1, "KiB": 1024, "MiB": 1024 ** 2, "GiB": 1024 ** 3}

ROWS_JS = """
return [...document.querySelectorAll('#nodes-table tbody tr[data-node-id]')].map((tr) => {
  const row = {raw: tr.dataset.nodeId};
  for (const td of tr.cells) row[td.dataset.col] = {text: td.textContent, title: td.title};
  return row;
});"""

# The text colour of an element and the colour of the first box behind it that paints one.
COLOURS_JS = """
const el = document.querySelector(arguments[0]);
if (!el) return null;
let box = el;
let bg = 'rgba(0, 0, 0, 0)';
while (box) {
  const c = getComputedStyle(box).backgroundColor;
  if (!/^rgba\\(.*,\\s*0\\)$/.test(c) && c !== 'transparent') { bg = c; break; }
  box = box.parentElement;
}
return {fg: getComputedStyle(el).color, bg};"""

CONTRAST_CASES = [
    ("text on a card", "#relay-version"),
    ("muted text on a card", "#rate-recv-frames"),
    ("column header", "#nodes-table th button"),
    ("node ID cell", '#nodes-table td[data-col="id"]'),
    ("segment member", "#segments li"),
    ("unreachable banner", "#unreachable"),
    ("token form message", "#token-message"),
    ("token form hint", ".hint"),
    ("Connect button", '#token-form button[type="submit"]'),
    ("Forget token link", "#token-forget"),
    ("last update", "#updated"),
    ("chart axis label", "#chart-recv-axis span"),
    ("a count that is zero", "#disconnects dd.zero"),
    ("process figure", "#process-rss"),
    ("pager", "#nodes-page"),
]
# Only once the relay is full.
FULL_CONTRAST_CASES = [("full badge", "#nodes-full"), ("full count", "#nodes-card .big")]
# Only for an admin, in drain, after a change.
ADMIN_CONTRAST_CASES = [
    ("drain badge", "#nodes-draining"),
    ("drain state", "#drain-state"),
    ("drain button", "#drain-toggle"),
    ("drain message", "#drain-message"),
    ("Disconnect button", '#nodes-table tr[data-node-id="aaaa0001"] button.kick'),
]

# Records, from the moment it is installed, each time the dashboard shows an admin's control.
WATCH_CONTROLS_JS = """
window.controlsSeen = [];
const look = () => {
  if (document.getElementById('dashboard').hidden) return;
  const seen = [...document.querySelectorAll(
    '#nodes-table button.kick, #nodes-table th[data-col="kick"]:not([hidden])')].map((e) => e.outerHTML);
  for (const id of ['drain-box', 'nodes-draining', 'nodes-message', 'drain-message']) {
    if (!document.getElementById(id).hidden) seen.push(id);
  }
  if (!document.getElementById('drain-toggle').disabled) seen.push('drain-toggle enabled');
  if (seen.length) window.controlsSeen.push(seen);
};
window.controlsWatch = new MutationObserver(look);
window.controlsWatch.observe(document.documentElement,
                             {subtree: true, childList: true, attributes: true, characterData: true});"""

# What each row's disconnect button is: true enabled, false disabled, null none.
KICK_BUTTONS_JS = """
return [...document.querySelectorAll('#nodes-table tbody tr[data-node-id]')].map((tr) => {
  const b = tr.querySelector('td[data-col="kick"] button.kick');
  return [tr.dataset.nodeId, b ? !b.disabled : null];
});"""


def luminance(css):
    r, g, b = (int(v) / 255 for v in re.findall(r"[\d.]+", css)[:3])

    def linear(c):
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4

    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b)


def contrast(fg, bg):
    hi, lo = sorted((luminance(fg), luminance(bg)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def rate_bytes(text):
    """Bytes per second of a rate as the page writes it ("40.0 KiB/s"), or None."""
    match = re.fullmatch(r"([\d.]+) (B|KiB|MiB|GiB)/s", text)
    return float(match.group(1)) * UNITS[match.group(2)] if match else None


def path_points(d):
    """The (x, y) points of SVG path data made of M and L commands."""
    return [(float(x), float(y)) for x, y in re.findall(r"(-?[\d.]+),(-?[\d.]+)", d)]


class Streamer(threading.Thread):
    """Sends STREAM_CHUNK bytes every STREAM_PACE s from one node; `sent` counts what went out."""

    def __init__(self, node):
        super().__init__(daemon=True)
        self.node = node
        self.sent = 0
        self.error = None
        self.halt = threading.Event()

    def run(self):
        try:
            for _ in range(STREAM_CHUNKS):
                if self.halt.is_set():
                    return
                self.node.send(b"s" * STREAM_CHUNK)
                self.sent += STREAM_CHUNK
                self.halt.wait(STREAM_PACE)  # pacing only: nothing waits on this
        except OSError as e:
            self.error = e


class KeepAlive(threading.Thread):
    """Sends one byte from each node every KEEPALIVE_S s until halted."""

    def __init__(self, nodes):
        super().__init__(daemon=True)
        self.nodes = nodes
        self.halt = threading.Event()

    def run(self):
        while not self.halt.wait(KEEPALIVE_S):  # pacing only: nothing waits on this
            for node in list(self.nodes):
                try:
                    node.send(b"k")
                except OSError:
                    pass


class StatusPageBrowserTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="vrx-ui-browser-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        home = os.path.join(self.scratch, "home")
        os.mkdir(home)
        env = dict(os.environ, HOME=home)

        self.relay = LiveRelay(RELAY, env=env).start()
        self.addCleanup(self.relay.kill)  # a no-op once the test stopped it in order
        self.base = f"https://127.0.0.1:{self.relay.api_port}"
        # The relay says where its page is, after its start lines.
        page = self.relay.wait_for_log(r"Status page: (\S+)$")
        self.assertIsNotNone(page, self.relay.log_text())
        self.page_url = page.group(1)
        self.assertEqual(self.page_url, self.base + "/ui/")

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        options.add_argument(f"--user-data-dir={os.path.join(self.scratch, 'profile')}")
        # The performance log carries the DevTools network events: every request and its outcome,
        # the browser's own favicon request included.
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        self.driver = webdriver.Chrome(
            service=Service(executable_path=CHROMEDRIVER, env=env), options=options)
        self.addCleanup(self.driver.quit)
        self.viewport(LAPTOP)

        self.console = []  # (phase, entry)
        self.network = []  # (phase, {"url", "status"} or {"url", "failed"})
        self.requests = {}  # DevTools request id -> URL
        self.phase = "start"
        # (phase, URL, status) of each answer other than 200 or 304 that a phase brings about on
        # purpose; the check at the end wants exactly these and the token's refusal.
        self.expected_failures = []
        os.makedirs(SCREENSHOTS, exist_ok=True)

    # --- helpers -------------------------------------------------------------------------------

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent", element_id)

    def shown(self, element_id):
        return self.driver.find_element(By.ID, element_id).is_displayed()

    def wait_for(self, what, probe, timeout=10):
        """Waits until `probe()` gives a true value and returns it; fails with the last value
        the probe saw otherwise."""
        seen = []

        def check(_):
            value = probe()
            seen[:] = [value]
            return value

        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(check)
        except TimeoutException:
            self.fail(f"{what} within {timeout} s; last seen: {seen[0] if seen else None!r}")

    def screenshot(self, name, whole_page=False):
        path = os.path.join(SCREENSHOTS, name)
        SHOTS.append(path)
        if not whole_page:
            self.assertTrue(self.driver.save_screenshot(path), path)
            return
        shot = self.driver.execute_cdp_cmd(
            "Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def viewport(self, metrics):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)

    def scheme(self, value):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": value}]})

    def drain_logs(self):
        """Files the console and network events so far under the current phase."""
        for entry in self.driver.get_log("browser"):
            self.console.append((self.phase, entry))
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            if message["method"] == "Network.requestWillBeSent":
                self.requests[params["requestId"]] = params["request"]["url"]
            elif message["method"] == "Network.responseReceived":
                url = params["response"]["url"]
                if url.startswith(self.base):
                    self.network.append(
                        (self.phase, {"url": url, "status": params["response"]["status"]}))
            elif message["method"] == "Network.loadingFailed":
                url = self.requests.get(params["requestId"], "")
                if url.startswith(self.base):
                    self.network.append((self.phase, {"url": url, "failed": params["errorText"]}))

    def enter_phase(self, phase):
        self.drain_logs()
        self.phase = phase

    def rows(self):
        return self.js(ROWS_JS)

    def click(self, selector):
        """Clicks the element that `selector` finds, again should a poll replace it first."""
        def attempt():
            try:
                self.driver.find_element(By.CSS_SELECTOR, selector).click()
                return True
            except (NoSuchElementException, StaleElementReferenceException):
                return False

        self.wait_for(f"a click on {selector}", attempt)

    def confirmation(self):
        """The page's confirmation dialog; no other driver command may come while it is up."""
        try:
            return WebDriverWait(self.driver, 10).until(expected_conditions.alert_is_present())
        except TimeoutException:
            self.fail("no confirmation was asked for within 10 s")

    def api_requests(self, path, since):
        """How many times the page asked for `path` since `since` (performance.now())."""
        return self.js("""return performance.getEntriesByType('resource').filter((e) =>
            e.name === arguments[0] && e.startTime >= arguments[1]).length""",
                       self.base + path, since)

    def rounds(self, count):
        """Waits until the page has asked for the node list `count` more times."""
        since = self.js("return performance.now()")
        self.wait_for(f"{count} more rounds", lambda: self.api_requests(
            "/api/v1/relay/nodes", since) >= count, timeout=count * 4 + 5)

    def enter_token(self, token):
        self.click("#token-forget")
        self.wait_for("the token form", lambda: self.shown("token-form"))
        self.driver.find_element(By.ID, "token-input").send_keys(token, Keys.ENTER)

    def rows_by_id(self):
        return {row["raw"]: row for row in self.rows()}

    def relay_nodes(self):
        """The relay's own node records, by ID, as the API gives them."""
        return {n["node_id"]: n for n in self.relay.get_json("/api/v1/relay/nodes")["nodes"]}

    def segments(self):
        return self.js("""
            return [...document.querySelectorAll('#segments details[data-mesh-id]')].map((s) => ({
              mesh: s.dataset.meshId, heading: s.querySelector('h3').textContent, open: s.open,
              members: [...s.querySelectorAll('li[data-node-id]')].map(
                (li) => [li.dataset.nodeId, li.textContent])}));""")

    def row_ids(self):
        return [row["raw"] for row in self.rows()]

    def check_contrast(self, scheme, cases=CONTRAST_CASES):
        for name, selector in cases:
            with self.subTest(scheme=scheme, element=name):
                colours = self.js(COLOURS_JS, selector)
                self.assertIsNotNone(colours, selector)
                ratio = contrast(colours["fg"], colours["bg"])
                self.assertGreaterEqual(
                    ratio, MIN_CONTRAST,
                    f"{name} ({selector}) in the {scheme} scheme: {colours['fg']} on "
                    f"{colours['bg']} is {ratio:.2f}:1")

    def stop_relay(self):
        """SIGINT, as Ctrl+C: the relay must end by itself with status 0."""
        self.relay.send_signal(signal.SIGINT)
        status = self.relay.process.wait(20)
        self.assertEqual(status, 0, self.relay.log_text())
        self.relay.stop()  # closes the nodes' sockets and collects the log reader

    # --- the run -------------------------------------------------------------------------------

    def test_an_operator_session(self):
        started = time.monotonic()
        self.token_form()
        self.refused_token()
        status = self.dashboard()
        nodes = self.three_nodes()
        self.streaming(nodes)
        self.filter_and_sort()
        self.admin_controls(nodes)
        self.viewer_controls(nodes)
        self.phone_in_the_dark()
        self.twenty_nodes(nodes)
        self.full_relay(nodes)
        self.console_and_requests_clean()
        self.relay_gone(status)
        self.assertLess(time.monotonic() - started, 240)

    def token_form(self):
        self.driver.get(self.page_url)
        # The default buffer of 250 entries would fill with polls before the run ends.
        self.js("performance.setResourceTimingBufferSize(2000)")
        self.wait_for("the token form", lambda: self.shown("token-form"))
        self.assertFalse(self.shown("dashboard"))
        self.assertEqual(self.text("token-message"), "")
        self.assertEqual(self.js("return document.activeElement.id"), "token-input")
        self.screenshot("1-token.png")

    def refused_token(self):
        self.enter_phase("refused")
        field = self.driver.find_element(By.ID, "token-input")
        field.send_keys("not-the-token-" + "x" * 32, Keys.ENTER)
        message = self.wait_for(
            "the refusal message",
            lambda: "refused" in (m := self.text("token-message")) and m)
        self.assertEqual(message, "The relay refused this token. Enter the current API token.")
        self.assertTrue(self.shown("token-form"))
        self.assertFalse(self.shown("dashboard"))
        # A refused token is not kept for the next visit.
        self.assertIsNone(self.js("return sessionStorage.getItem('vrx-relay-token')"))
        self.screenshot("2-refused.png")

    def dashboard(self):
        self.enter_phase("dashboard")
        status = self.relay.get_json("/api/v1/relay/status")
        field = self.driver.find_element(By.ID, "token-input")
        field.send_keys(self.relay.token, Keys.ENTER)
        self.wait_for("the relay's ID", lambda: self.text("relay-id") == status["node_id"])
        self.wait_for("the node limit", lambda: self.text("nodes-limit") == " of 500")
        self.assertFalse(self.shown("token-form"))
        for element_id, expected in (("relay-version", status["version"]),
                                     ("nodes-connected", "0"),
                                     ("relay-running", "running")):
            with self.subTest(element=element_id):
                self.assertEqual(self.text(element_id), expected)
        self.assertRegex(self.text("relay-uptime"), r"^\d+[dhms]")
        # Times name their zone; the browser here runs in UTC unless TZ says otherwise.
        zoned = r"\d\d:\d\d:\d\d UTC([+\u2212]\d\d:\d\d)?$"
        self.assertRegex(self.text("relay-started"), r"^\d{4}-\d\d-\d\d " + zoned)
        self.wait_for("the time of the last update", lambda: re.match(
            r"^Updated " + zoned, self.text("updated")))
        # The process's figures and the certificate come with the history, at once.
        for element_id, pattern in (
                ("process-rss", r"^[\d.]+ (KiB|MiB|GiB)$"),
                ("process-fds", r"^[\d,]+ of [\d,]+ \([\d.]+%\)$"),
                ("cert-expiry", r"^\d{4}-\d\d-\d\d, in 36[45] days$")):
            with self.subTest(element=element_id):
                self.wait_for(f"{element_id} matching {pattern}",
                              lambda: re.match(pattern, self.text(element_id)), timeout=STEP_WAIT)
        self.assertEqual(self.js(
            "return [...document.querySelectorAll('#refused dd')].map((d) => d.dataset.key)"),
            ["full", "duplicate_id", "too_short", "timed_out", "read_error"])
        self.assertFalse(self.shown("nodes-full"))
        for banner in ("unreachable", "forbidden", "problem"):
            self.assertFalse(self.shown(banner), banner)
        # The token lives in this tab's storage only, and left the form's field.
        self.assertEqual(self.js("return sessionStorage.getItem('vrx-relay-token')"),
                         self.relay.token)
        self.assertEqual(self.js("return localStorage.length"), 0)
        self.assertEqual(self.driver.find_element(By.ID, "token-input").get_attribute("value"),
                         "")
        self.wait_for("the empty node table",
                      lambda: self.text("nodes-table").find("No node is connected.") >= 0)
        return status

    def three_nodes(self):
        self.enter_phase("nodes")
        nodes = {node_id: self.relay.connect_node(node_id.encode("ascii"))
                 for node_id in (PLAIN_A, PLAIN_B, MARKUP)}
        # Data sent before the relay read the handshake would count as part of it: wait until
        # all three are registered, which also makes each one's credits known in advance.
        self.assertTrue(wait_until(lambda: set(self.relay_nodes()) == set(nodes)),
                        self.relay.log_text())
        for node_id, size in FIRST_SEND.items():
            nodes[node_id].send(b"d" * size)
        def counted():
            listed = self.relay_nodes()
            return listed if {i: n["bytes_recv"] for i, n in listed.items()} == FIRST_SEND else None

        recv = self.wait_for("the relay counting what the nodes sent", counted)
        total = sum(FIRST_SEND.values())

        def settled():
            rows = self.rows_by_id()
            return rows if set(rows) == set(nodes) and all(
                rows[i]["bytes-recv"]["title"] == f"{FIRST_SEND[i]:,}" for i in nodes) else None

        rows = self.wait_for("the three nodes with their bytes in the table", settled)
        for node_id, node in nodes.items():
            row = rows[node_id]
            host, port = node.sock.getsockname()
            # Each frame is credited to the other two nodes of the segment.
            credited = total - FIRST_SEND[node_id]
            cases = [
                ("id", row["id"]["text"], node_id),
                ("addr", row["addr"]["text"], f"{host}:{port}"),
                ("mesh", row["mesh"]["text"], MESH),
                ("bytes-recv", row["bytes-recv"]["text"], f"{FIRST_SEND[node_id]} B"),
                ("bytes-sent", row["bytes-sent"]["title"], f"{credited:,}"),
                ("frames-recv", row["frames-recv"]["text"], f"{recv[node_id]['frames_recv']:,}"),
                ("frames-sent", row["frames-sent"]["text"], f"{recv[node_id]['frames_sent']:,}"),
            ]
            for column, shown, expected in cases:
                with self.subTest(node=node_id, column=column):
                    self.assertEqual(shown, expected)
            self.assertRegex(row["seen"]["text"], r"ago$")
        self.assertEqual(self.text("nodes-connected"), "3")
        self.assertEqual(self.text("node-count"), "3 shown")

        # The markup ID went in as text: no element came of it, in the table or the segments.
        self.assertEqual(self.js(
            "return document.querySelectorAll('#nodes-table script, #nodes-table b, "
            "#segments script, #segments b').length"), 0)
        # A segment shows its count; its members only once opened, and they stay listed.
        self.assertEqual(self.segments(), [{"mesh": MESH, "heading": f"{MESH} 3 nodes",
                                            "open": False, "members": []}])
        self.driver.find_element(By.CSS_SELECTOR, "#segments summary").click()
        self.wait_for("the segment's members", lambda: self.segments()[0]["members"])
        self.assertEqual(self.segments(), [{
            "mesh": MESH, "heading": f"{MESH} 3 nodes", "open": True,
            "members": [[i, i] for i in sorted((PLAIN_A, PLAIN_B, MARKUP))]}])
        # The mesh column says nothing while every node is in the one segment.
        self.assertFalse(self.driver.find_element(
            By.CSS_SELECTOR, '#nodes-table td[data-col="mesh"]').is_displayed())
        self.screenshot("3-nodes.png")
        return nodes

    def streaming(self, nodes):
        self.enter_phase("streaming")
        self.light_background = self.js(
            "return getComputedStyle(document.documentElement).backgroundColor")
        streamer = Streamer(nodes[PLAIN_A])
        streamer.start()
        self.addCleanup(streamer.halt.set)
        nominal = STREAM_CHUNK / STREAM_PACE

        rate = self.wait_for("a receive rate above zero", lambda: (
            r if (r := rate_bytes(self.text("rate-recv-bytes"))) else None), timeout=STEP_WAIT)
        self.assertLessEqual(rate, 3 * nominal, self.text("rate-recv-bytes"))
        self.assertRegex(self.text("rate-recv-frames"), r"^[\d.,]+ frames/s$")
        node_rate = self.wait_for("the streaming node's own rate", lambda: rate_bytes(
            self.rows_by_id()[PLAIN_A]["rate"]["text"]))
        self.assertLessEqual(node_rate, 3 * nominal)

        line = "return document.querySelector('#chart-recv path.line').getAttribute('d')"
        before = self.js(line)
        after = self.wait_for("the receive chart's line to change with the next sample",
                              lambda: (d if (d := self.js(line)) != before else None),
                              timeout=STEP_WAIT)
        points = path_points(after)
        self.assertGreaterEqual(len(points), 2, after)
        # The viewBox is 100 high with 0 at the top: a rate above zero lifts the line.
        self.assertLess(min(y for _, y in points), 100, after)
        self.assertTrue(all(0 <= x <= 600 and 0 <= y <= 100 for x, y in points), after)
        self.assertNotEqual(self.text("chart-recv-max"), "\u2013")
        self.check_contrast("light")
        self.screenshot("4-streaming.png")

        streamer.join(STREAM_CHUNKS * STREAM_PACE + 20)
        self.assertFalse(streamer.is_alive())
        self.assertIsNone(streamer.error)
        expected = FIRST_SEND[PLAIN_A] + streamer.sent
        self.assertTrue(wait_until(
            lambda: self.relay_nodes()[PLAIN_A]["bytes_recv"] == expected), "the stream's count")
        self.wait_for("the table showing every streamed byte", lambda: (
            self.rows_by_id()[PLAIN_A]["bytes-recv"]["title"] == f"{expected:,}"))

    def filter_and_sort(self):
        self.enter_phase("table")
        box = self.driver.find_element(By.ID, "node-filter")
        cases = [
            ("aaaa", [PLAIN_A]),
            ("BBBB", [PLAIN_B]),  # letter case does not matter
            ("<scr", [MARKUP]),
            (MESH, [MARKUP, PLAIN_A, PLAIN_B]),
            ("no-such-node", []),
            ("", [MARKUP, PLAIN_A, PLAIN_B]),
        ]
        for text, expected in cases:
            with self.subTest(filter=text):
                box.send_keys(Keys.CONTROL, "a", Keys.DELETE)
                if text:
                    box.send_keys(text)
                self.wait_for(f"rows {expected} for filter {text!r}",
                              lambda: self.row_ids() == expected)
                count = (f"{len(expected)} shown" if len(expected) == 3
                         else f"{len(expected)} of 3 shown")
                self.assertEqual(self.text("node-count"), count)
                if not expected:
                    self.assertEqual(self.js(
                        "return document.querySelector('#nodes-table tbody td.empty').textContent"),
                        "No node matches the filter.")

        # Bytes in: A streamed, then the markup node's 700 and B's 300. Numbers start largest
        # first; a second click turns the order. IDs compare by code unit: '<' before digits.
        by_bytes = [PLAIN_A, MARKUP, PLAIN_B]
        clicks = [
            ("bytes-recv", by_bytes, "descending"),
            ("bytes-recv", by_bytes[::-1], "ascending"),
            ("id", [MARKUP, PLAIN_A, PLAIN_B], "ascending"),
            ("id", [PLAIN_B, PLAIN_A, MARKUP], "descending"),
        ]
        for column, expected, direction in clicks:
            with self.subTest(sort=column, direction=direction):
                self.driver.find_element(
                    By.CSS_SELECTOR, f'#nodes-table th[data-col="{column}"] button').click()
                self.wait_for(f"rows {expected} sorted by {column}",
                              lambda: self.row_ids() == expected)
                sorted_by = self.js("""return [...document.querySelectorAll(
                    '#nodes-table th[aria-sort]')].map((th) => [th.dataset.col,
                    th.getAttribute('aria-sort')])""")
                self.assertEqual(sorted_by, [[column, direction]])

    def admin_controls(self, nodes):
        self.enter_phase("admin")
        # From here on the phases outlast the 45 s after which a silent node is dropped.
        self.keepalive = KeepAlive(list(nodes.values()))
        self.keepalive.start()
        self.addCleanup(self.keepalive.halt.set)
        # The relay's token is an admin's: the drain endpoint answers it, and the controls come.
        self.wait_for("the drain controls", lambda: self.shown("drain-box"))
        self.assertEqual(self.text("drain-state"), "Not draining: new nodes are taken")
        self.assertEqual(self.text("drain-toggle"), "Start drain")
        self.assertFalse(self.shown("nodes-draining"))
        # Only IDs of hexadecimal digits can be named in the API; the markup node's is not one.
        self.wait_for("a disconnect button per node", lambda: dict(self.js(KICK_BUTTONS_JS)) == {
            PLAIN_A: True, PLAIN_B: True, MARKUP: False})

        self.click("#drain-toggle")
        self.wait_for("the page showing the drain", lambda: self.shown("nodes-draining") and (
            self.text("drain-state") == "Draining: new nodes are refused"))
        self.assertEqual(self.text("drain-message"), "The drain started.")
        self.assertEqual(self.text("drain-toggle"), "End drain")
        ready = self.relay.request("GET", "/ready", token=False)
        self.assertEqual((ready.status, ready.json()["status"]), (503, "draining"))
        self.assertTrue(self.relay.get_json(DRAIN)["draining"])
        self.assertIsNotNone(self.relay.wait_for_log(
            r"relay: draining: new nodes are refused, 3 stay$"), self.relay.log_text()[-2000:])
        self.check_contrast("light", ADMIN_CONTRAST_CASES)
        self.scheme("dark")
        self.check_contrast("dark", ADMIN_CONTRAST_CASES)
        self.scheme("light")
        self.screenshot("12-admin-draining.png")

        self.click("#drain-toggle")
        self.wait_for("the page showing the drain's end", lambda: not self.shown(
            "nodes-draining") and self.text("drain-state") == "Not draining: new nodes are taken")
        self.assertEqual(self.text("drain-message"), "The drain ended.")
        self.assertEqual(self.text("drain-toggle"), "Start drain")
        ready = self.relay.request("GET", "/ready", token=False)
        self.assertEqual((ready.status, ready.json()["status"]), (200, "ready"))
        self.assertFalse(self.relay.get_json(DRAIN)["draining"])
        self.assertIsNotNone(self.relay.wait_for_log(
            r"relay: drain ended: new nodes are taken$"), self.relay.log_text()[-2000:])
        # A drain started and ended elsewhere shows too, within a step.
        for method, draining in (("PUT", True), ("DELETE", False)):
            with self.subTest(drain=method):
                self.assertEqual(self.relay.request(method, DRAIN).status, 200)
                self.wait_for(f"the page following a {method} of the drain", lambda: (
                    self.shown("nodes-draining") == draining
                    and self.text("drain-toggle") == ("End drain" if draining else "Start drain")),
                    timeout=STEP_WAIT)

        # A kick asks first; a refusal leaves the node be.
        kick_b = f'#nodes-table tr[data-node-id="{PLAIN_B}"] button.kick'
        self.click(kick_b)
        dialog = self.confirmation()
        self.assertEqual(dialog.text, f"Disconnect node {PLAIN_B}? It may connect again at once.")
        dialog.dismiss()
        self.rounds(1)
        self.assertIn(PLAIN_B, self.relay_nodes())
        self.assertIn(PLAIN_B, self.rows_by_id())
        self.assertFalse(self.shown("nodes-message"))

        self.click(kick_b)
        self.confirmation().accept()
        self.wait_for("the kicked node's row gone", lambda: PLAIN_B not in self.rows_by_id())
        self.assertEqual(self.text("nodes-message"), f"Node {PLAIN_B} was disconnected.")
        self.assertNotIn(PLAIN_B, self.relay_nodes())
        self.assertIsNotNone(self.relay.wait_for_log(
            rf"relay: node {PLAIN_B} kicked by API request from 127\.0\.0\.1:\d+$"))
        nodes[PLAIN_B].sock.settimeout(10)
        self.assertEqual(nodes[PLAIN_B].sock.recv(1), b"")  # the relay closed it
        del nodes[PLAIN_B]
        self.keepalive.nodes = list(nodes.values())
        # ... and later rounds do not bring it back.
        self.rounds(2)
        self.assertEqual(set(self.row_ids()), set(nodes))
        self.assertEqual(self.text("node-count"), "2 shown")
        self.screenshot("13-admin-kicked.png")

        # A node that goes by another way while its kick is being confirmed: the relay answers
        # 404, which the page says, and the row goes.
        self.relay.connect_node(GONE.encode("ascii"))
        self.wait_for("the new node's row", lambda: GONE in self.rows_by_id())
        self.click(f'#nodes-table tr[data-node-id="{GONE}"] button.kick')
        dialog = self.confirmation()
        self.assertEqual(self.relay.request("DELETE", f"/api/v1/relay/nodes/{GONE}").status, 200)
        dialog.accept()
        self.wait_for("the page saying the node had gone", lambda: (
            self.text("nodes-message") == f"Node {GONE} is no longer connected."))
        self.assertIn("bad-text", self.driver.find_element(By.ID, "nodes-message")
                      .get_attribute("class"))
        self.wait_for("the gone node's row gone", lambda: GONE not in self.rows_by_id())
        self.expected_failures.append(("admin", f"{self.base}/api/v1/relay/nodes/{GONE}", 404))
        for banner in ("unreachable", "forbidden", "problem"):
            self.assertFalse(self.shown(banner), banner)

    def viewer_controls(self, nodes):
        made = subprocess.run([RELAY, "--make-credential", "viewer", "--data-dir",
                               self.relay.data_dir], capture_output=True, text=True, timeout=30)
        self.assertEqual(made.returncode, 0, made.stderr)
        viewer = made.stdout.strip()
        before = len(self.relay.log_lines())
        self.relay.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: any(line.endswith("Role credentials: viewer")
                                               for line in self.relay.log_lines()[before:])),
                        self.relay.log_text()[-2000:])

        self.enter_phase("viewer")
        self.click("#token-forget")
        self.wait_for("the token form", lambda: self.shown("token-form"))
        # From here on, nothing an admin gets may show, not even for a moment.
        self.js(WATCH_CONTROLS_JS)
        since = self.js("return performance.now()")
        self.driver.find_element(By.ID, "token-input").send_keys(viewer, Keys.ENTER)
        self.wait_for("the viewer's node table", lambda: set(self.row_ids()) == set(nodes))
        self.rounds(3)
        self.assertEqual(self.js("return window.controlsSeen"), [])
        self.assertEqual(self.js(KICK_BUTTONS_JS), [[i, None] for i in self.row_ids()])
        self.assertEqual(self.js(
            "return document.querySelectorAll('#nodes-table [data-col=\"kick\"]:not([hidden])')"
            ".length"), 0)
        for element_id in ("drain-box", "nodes-draining", "drain-toggle", "nodes-message"):
            with self.subTest(element=element_id):
                self.assertFalse(self.shown(element_id))
        self.assertFalse(self.driver.find_element(By.ID, "drain-toggle").is_enabled())
        # The drain's 403 is the answer to who the caller is, not a failure to report, and it
        # is asked once for this token, not every round.
        for banner in ("unreachable", "forbidden", "problem"):
            self.assertFalse(self.shown(banner), banner)
        self.assertEqual(self.api_requests(DRAIN, since), 1)
        self.expected_failures.append(("viewer", self.base + DRAIN, 403))
        self.screenshot("14-viewer.png")
        self.js("window.controlsWatch.disconnect()")

        # The admin's token brings them back.
        self.enter_phase("admin-again")
        self.enter_token(self.relay.token)
        self.wait_for("the drain controls again", lambda: self.shown("drain-box"))
        self.wait_for("the disconnect buttons again", lambda: dict(self.js(KICK_BUTTONS_JS)) == {
            PLAIN_A: True, MARKUP: False})

    def phone_in_the_dark(self):
        self.enter_phase("phone")
        self.viewport(PHONE)
        self.scheme("dark")
        self.wait_for("the phone-sized viewport", lambda: self.js("return innerWidth") == 390)
        dark = self.wait_for("the dark background", lambda: (
            bg if (bg := self.js("return getComputedStyle(document.documentElement)"
                                 ".backgroundColor")) != self.light_background else None))
        self.assertLess(luminance(dark), luminance(self.light_background))
        overflow = self.js("""
            const width = document.documentElement.clientWidth;
            const wide = [...document.body.children]
              .filter((el) => el.getBoundingClientRect().right > width + 0.5)
              .map((el) => el.id || el.tagName);
            return {width, page: document.documentElement.scrollWidth,
                    body: document.body.scrollWidth, bodyBox: document.body.clientWidth, wide};""")
        self.assertLessEqual(overflow["page"], overflow["width"], overflow)
        self.assertLessEqual(overflow["body"], overflow["bodyBox"], overflow)
        self.assertEqual(overflow["wide"], [], overflow)
        self.check_contrast("dark")
        self.check_phone_columns()
        # The whole page: the node table and segments are far below a phone's first screen.
        self.screenshot("5-phone-dark.png", whole_page=True)
        self.viewport(LAPTOP)
        self.scheme("light")

    def check_phone_columns(self):
        """On a phone the table shows the ID and the figures; the address, the times and the
        mesh are left to the wide view."""
        shown = self.js("""return [...document.querySelectorAll('#nodes-table thead th')]
            .filter((th) => th.getBoundingClientRect().width > 0).map((th) => th.dataset.col)""")
        self.assertEqual(shown, ["id", "rate", "bytes-recv", "bytes-sent"])
        # ... and all of them fit: nothing of the table is off to the right.
        wrap = self.js("""const w = document.getElementById('nodes-wrap');
            return [w.scrollWidth, w.clientWidth]""")
        self.assertLessEqual(wrap[0], wrap[1], wrap)
        # The first screen holds the figures: the node count and the receive rate.
        for element_id in ("nodes-connected", "rate-recv-bytes"):
            with self.subTest(element=element_id):
                bottom = self.js("return document.getElementById(arguments[0])"
                                 ".getBoundingClientRect().bottom", element_id)
                self.assertLess(bottom, PHONE["height"])

    def page_height(self):
        return self.js("return document.documentElement.scrollHeight")

    def more_nodes(self, nodes, count):
        """Connects nodes n0000003, n0000004, ... until there are `count`, and waits until the
        relay and the page count them all."""
        for i in range(len(nodes), count):
            node_id = f"n{i:07d}"
            nodes[node_id] = self.relay.connect_node(node_id.encode("ascii"))
        self.assertTrue(wait_until(lambda: len(self.relay_nodes()) == count, timeout=30),
                        self.relay.log_text()[-2000:])
        self.wait_for(f"{count} nodes on the page",
                      lambda: self.text("nodes-connected") == f"{count:,}")

    def twenty_nodes(self, nodes):
        self.enter_phase("twenty")
        self.more_nodes(nodes, 20)
        self.keepalive.nodes = list(nodes.values())
        self.wait_for("20 rows on one page", lambda: len(self.rows()) == 20)
        self.assertFalse(self.shown("nodes-pager"))
        self.assertFalse(self.shown("nodes-full"))
        self.assertIn("ok", self.driver.find_element(By.ID, "nodes-card").get_attribute("class"))
        self.screenshot("7-desktop-20.png", whole_page=True)
        self.viewport(PHONE)
        self.scheme("dark")
        self.wait_for("the phone-sized viewport", lambda: self.js("return innerWidth") == 390)
        self.check_phone_columns()
        self.screenshot("8-phone-dark-20.png", whole_page=True)
        self.viewport(LAPTOP)
        self.scheme("light")

    def full_relay(self, nodes):
        self.enter_phase("full")
        self.more_nodes(nodes, MAX_NODES)
        self.keepalive.nodes = list(nodes.values())
        # One more is refused: the relay is full, and the page says so.
        extra = self.relay.connect_node(b"n0000500")
        self.assertIsNotNone(self.relay.wait_for_log(
            r"relay: cannot add node n0000500: relay: maximum connected nodes reached", timeout=10),
                             self.relay.log_text()[-2000:])
        extra.close()
        self.wait_for("the relay marked as full", lambda: self.shown("nodes-full"))
        self.assertIn("full", self.driver.find_element(By.ID, "nodes-card").get_attribute("class"))
        self.assertEqual(self.text("nodes-limit"), f" of {MAX_NODES}")
        self.wait_for("the refusal counted", lambda: self.js(
            "return document.querySelector('#refused dd[data-key=\"full\"]').textContent") != "0",
            timeout=STEP_WAIT)
        # The table pages: 25 rows of 500, and the page stays within two screens.
        self.wait_for("a page of the table", lambda: len(self.rows()) == PAGE_ROWS)
        self.assertTrue(self.shown("nodes-pager"))
        self.assertEqual(self.text("nodes-page"), "1\u201325 of 500, page 1 of 20")
        first = self.row_ids()
        self.driver.find_element(By.ID, "nodes-next").click()
        self.wait_for("the second page", lambda: self.text("nodes-page").endswith("page 2 of 20"))
        second = self.row_ids()
        self.assertEqual(len(second), PAGE_ROWS)
        self.assertFalse(set(first) & set(second))
        self.driver.find_element(By.ID, "nodes-prev").click()
        self.wait_for("the first page again", lambda: self.row_ids() == first)
        # Segments show counts; the 500 IDs are not on the page until asked for.
        self.driver.find_element(By.CSS_SELECTOR, "#segments summary").click()  # close it again
        self.wait_for("the segment closed", lambda: not self.segments()[0]["open"])
        self.assertEqual(self.segments()[0]["heading"], f"{MESH} 500 nodes")
        height = self.page_height()
        self.assertLessEqual(height, MAX_PAGE_HEIGHT, f"the page is {height} px tall")
        self.screenshot("9-desktop-500.png", whole_page=True)
        self.check_contrast("light", CONTRAST_CASES + FULL_CONTRAST_CASES)
        self.scheme("dark")
        self.check_contrast("dark", CONTRAST_CASES + FULL_CONTRAST_CASES)
        self.screenshot("10-desktop-dark-500.png", whole_page=True)
        self.viewport(PHONE)
        self.wait_for("the phone-sized viewport", lambda: self.js("return innerWidth") == 390)
        self.check_phone_columns()
        self.screenshot("11-phone-dark-500.png", whole_page=True)
        self.viewport(LAPTOP)
        self.scheme("light")

    def console_and_requests_clean(self):
        self.enter_phase("after")
        # The first round of a token asks the drain too, which tells whether it is an admin's.
        refused = {f"{self.base}/api/v1/relay/{name}" for name in ENDPOINTS + (HISTORY,)}
        refused.add(self.base + DRAIN)
        # Fetching with a wrong token is bound to be answered 401, which Chromium logs as a
        # failed load: one round of exactly those is the refusal, and the page asked no more.
        # The same goes for the answers the admin and viewer phases brought about.
        expected = sorted([("refused", url, 401) for url in refused] + self.expected_failures)
        unexpected_console = []
        for phase, entry in self.console:
            message = entry["message"]
            expected_failure = entry.get("source") == "network" and any(
                phase == p and message.split(" - ")[0] == url
                and f"the server responded with a status of {status}" in message
                for p, url, status in expected)
            if "Content Security Policy" in message or (
                    entry["level"] == "SEVERE" and not expected_failure):
                unexpected_console.append(entry)
        self.assertEqual(unexpected_console, [])

        failed = [(phase, e) for phase, e in self.network
                  if "failed" in e or e["status"] not in (200, 304)]
        self.assertEqual(sorted((p, e["url"], e.get("status")) for p, e in failed), expected,
                         failed)
        asked = {e["url"] for _, e in self.network}
        for name in ("", "style.css", "app.mjs", "status.mjs", "icon.svg"):
            self.assertIn(f"{self.base}/ui/{name}", asked)
        # The page's own view: every resource it loaded came back whole, but for the answers the
        # admin and viewer phases asked for.
        statuses = self.js("""return performance.getEntriesByType('navigation').concat(
            performance.getEntriesByType('resource')).filter((e) => e.responseStatus !== 200)
            .map((e) => [e.name, e.responseStatus]);""")
        self.assertEqual(sorted(statuses),
                         sorted([url, status] for _, url, status in self.expected_failures))

    def relay_gone(self, status):
        self.enter_phase("gone")
        self.stop_relay()
        stopped = time.monotonic()
        self.wait_for("the unreachable banner", lambda: self.shown("unreachable"), timeout=15)
        self.assertLess(time.monotonic() - stopped, 15)
        self.assertIn("cannot be reached", self.text("unreachable"))
        # What the relay last said stays up, dimmed.
        self.assertIn("stale", self.driver.find_element(By.ID, "dashboard").get_attribute("class"))
        self.assertEqual(self.text("relay-id"), status["node_id"])
        # The last update's time stays, saying how old the dimmed figures are.
        self.assertRegex(self.text("updated"), r"^Updated \d\d:\d\d:\d\d UTC")
        self.js("window.scrollTo(0, 0)")  # the banner is at the top
        self.screenshot("6-unreachable.png")

        start = self.js("return performance.now()")
        count_js = """return [performance.now(), performance.getEntriesByType('resource').filter(
            (e) => e.name.includes('/api/') && e.startTime >= arguments[0]).length]"""

        def observed():
            now, count = self.js(count_js, start)
            if count > MAX_REQUESTS_OBSERVED:
                self.fail(f"{count} API requests within {now - start:.0f} ms of the banner")
            return count if now - start >= OBSERVE_MS else None

        count = self.wait_for("the end of the observation", observed, timeout=OBSERVE_MS / 1000 + 5)
        # Still asking, at least once more, so that a relay that comes back is found.
        self.assertGreaterEqual(count, len(ENDPOINTS))

        self.drain_logs()
        stray = [e for p, e in self.console if p == "gone" and not (
            e.get("source") == "network" and ("/api/v1/relay/" in e["message"]
                                              or self.base + DRAIN in e["message"])
            and "net::ERR_" in e["message"])]
        self.assertEqual([e for e in stray if e["level"] == "SEVERE"
                          or "Content Security Policy" in e["message"]], [])


def main():
    global RELAY, SCREENSHOTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", required=True)
    parser.add_argument("--screenshots", default="ui-screenshots")
    args, rest = parser.parse_known_args()
    RELAY = os.path.abspath(args.relay)
    SCREENSHOTS = os.path.abspath(args.screenshots)
    try:
        unittest.main(argv=[sys.argv[0]] + rest)
    finally:
        print("screenshots:", *SHOTS, sep="\n  ", flush=True)


if __name__ == "__main__":
    main()
