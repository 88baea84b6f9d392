#!/usr/bin/python3
"""The documents' shell examples, run as written against the real relay; the documents' numbers,
options and metric names, held to the code.

    /usr/bin/python3 tests/docs/examples_test.py --relay build/vrx-relay \\
        --defaults build/tests/settings_defaults [--document README.md] [--self-test]

Every fenced shell example in DOCUMENTS (```sh, ```bash, ```console, a Windows console's ```bat
and the like, and an unlabelled fence whose lines are commands) has a marker just before it:

    <!-- example: api-status -->                 run by the case of that name in CASES
    <!-- example: not run (needs systemd) -->    not run, and why

A fence without one fails the test, named by document and line, so that no example goes
unchecked by accident; --self-test plants unmarked examples and other faults and fails unless
each is caught. (A marker also makes an unlabelled fence that the test does not take for
commands a shell example.) An example whose point is a wait longer than EXAMPLE_TIMEOUT, such as
the relay's 45 s silence, whose time-outs cannot be set, is marked not run and says so.

The examples run in private network, mount and PID namespaces (the test starts itself again under
unshare, in a user namespace of its own unless it runs as root): the relay on the examples' own
ports 5355 and 8444, a fresh HOME per document, relay-a.example.net resolving to the relay, the
firewall example's addresses on the loopback interface, /var/lib a private tmpfs, and `pidof
vrx-relay` seeing only the relay under test. Each example's text is read from its document, never
copied, and runs with `bash -e -o pipefail` and a time-out, after the examples before it in its
document, whose shell variables and working directory it inherits, as in one terminal (TOKEN set in
one, used in the next). The executable under test is found under the names the examples use:
`./build/vrx-relay` (the working directory holds a build/ with it) and `vrx-relay` (on PATH); no
text is changed. A document's relay is started as `make run` starts it, the executable without
options, when the first example that needs it comes.

To add an example: put `<!-- example: NAME -->` before its fence and add a Case NAME to CASES
with what the text says it shows (see Case: the checks of its output and of the relay's log, the
documented answer after it, a line that runs until Ctrl+C, what comes before it). To add a
document: add it to DOCUMENTS, mark its examples and add their cases.

Besides: NUMBERS holds every limit and time-out the documents state to the value in the code,
every option of `vrx-relay --help` must be in the man page and the README, every metric family
the documents name must be in a live scrape with its # HELP and # TYPE lines (and every family of
the scrape in docs/api.md), and CLAIMS checks statements that have no example of their own.
"""

import argparse
import calendar
import dataclasses
import http.client
import json
import math
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parents[2]

# docs/deployment.md joins once its rewrite has landed: its markers, its cases, its name here.
DOCUMENTS = ["README.md", "docs/api.md", "docs/deployment.md", "docs/security.md",
             "docs/performance.md"]
MAN_PAGE = "packaging/vrx-relay.8"

SHELL_LANGUAGES = {"sh", "bash", "shell", "console", "zsh", "bat", "batch", "cmd", "powershell",
                   "ps1", "pwsh"}
# An unlabelled fence is a shell example when a line of it is a command: one of these, an
# executable on PATH, a path to one, a variable assignment or a line after a "$ " prompt.
COMMANDS = {"cd", "curl", "export", "kill", "make", "nc", "nghttp", "openssl", "printf", "sudo",
            "systemctl", "journalctl", "vrx-relay", "echo", "cat", "install", "mv", "cp", "rm"}

# What the examples take for granted about the host they run on, made true in the namespace.
HOSTS = {"relay-a.example.net": "127.0.0.1"}  # docs/api.md's relay, reached by its name
LOCAL_ADDRESSES = ["10.0.5.2", "10.20.0.2"]     # docs/api.md's firewall example binds to these
PRIVATE_DIRECTORIES = ["/var/lib"]              # README's relay keeps its data in there

EXAMPLE_TIMEOUT = 10.0   # seconds for each example (each part of one)
WAIT_TIMEOUT = 10.0      # for a condition: the relay up, a log line, an answer
NAMESPACE_FLAG = "VRX_DOCS_EXAMPLES_NAMESPACE"


def fail_text(lines, limit=25):
    """The last `limit` lines of a text, indented, for a failure message."""
    lines = [line for line in lines.splitlines() if line.strip()]
    cut = lines[-limit:]
    more = [f"    ... ({len(lines) - limit} lines before)"] if len(lines) > limit else []
    return "\n".join(more + ["    " + line for line in cut]) if cut else "    (nothing)"


# --------------------------------------------------------------------------------------------
# Fences and markers

FENCE_OPEN = re.compile(r"^(?P<indent> *)(?P<fence>`{3,}|~{3,})\s*(?P<lang>[^\s`]*)")
MARKER = re.compile(r"^\s*<!--\s*example:\s*(?P<body>.*?)\s*-->\s*$")
NOT_RUN = re.compile(r"not run \((?P<reason>.*\S.*)\)")
CASE_NAME = re.compile(r"[a-z0-9][a-z0-9-]*")


@dataclasses.dataclass
class Fence:
    doc: str
    line: int              # of the opening fence, from 1
    end: int               # of the closing fence
    lang: str
    body: str              # its lines without the fence's indentation
    marker: str | None     # the text of the marker before it
    answer: "Fence | None" = None  # the fence right after it (an example's documented answer)

    @property
    def where(self):
        return f"{self.doc}:{self.line}"


def parse_fences(doc: str, text: str) -> tuple[list[Fence], list[str]]:
    """The fences of a document, and its markers that stand before no fence."""
    lines = text.split("\n")
    fences, problems = [], []
    i = 0
    while i < len(lines):
        opened = FENCE_OPEN.match(lines[i])
        if not opened:
            if MARKER.match(lines[i]):
                following = next((line for line in lines[i + 1:] if line.strip()), "")
                if not FENCE_OPEN.match(following):
                    problems.append(f"{doc}:{i + 1}: a marker with no fence after it")
            i += 1
            continue
        indent, fence = opened.group("indent"), opened.group("fence")
        closing = re.compile(rf"^ *{re.escape(fence[0])}{{{len(fence)},}}\s*$")
        j = i + 1
        while j < len(lines) and not closing.match(lines[j]):
            j += 1
        body = [line[len(indent):] if line.startswith(indent) else line.lstrip()
                for line in lines[i + 1:j]]
        k = i - 1
        while k >= 0 and not lines[k].strip():
            k -= 1
        marker = MARKER.match(lines[k]) if k >= 0 else None
        fences.append(Fence(doc, i + 1, j + 1, opened.group("lang").lower(),
                            "".join(line + "\n" for line in body),
                            marker.group("body") if marker else None))
        i = j + 1
    for before, after in zip(fences, fences[1:]):
        if after.line == before.end + 1:
            before.answer = after
    return fences, problems


def looks_like_commands(body: str) -> bool:
    for line in body.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("$ "):
            return True
        word = line.lstrip("(").split()[0]
        if re.match(r"[A-Za-z_][A-Za-z0-9_]*=", word) or word in COMMANDS:
            return True
        if shutil.which(word) or re.match(r"(\./|/|build/)\S*[A-Za-z]$", word):
            return True
    return False


def is_shell(fence: Fence) -> bool:
    if fence.lang:
        return fence.lang in SHELL_LANGUAGES
    return fence.marker is not None or looks_like_commands(fence.body)


def inventory(texts: dict[str, str], cases: dict) -> tuple[dict[str, Fence], list[str]]:
    """The fence of every case, and every unmarked example and stray marker, by place."""
    found: dict[str, Fence] = {}
    problems = []
    for doc, text in texts.items():
        fences, stray = parse_fences(doc, text)
        problems += stray
        for fence in fences:
            shell = is_shell(fence)
            if fence.marker is None:
                if shell:
                    problems.append(
                        f"{fence.where}: a ```{fence.lang} example with no marker: put "
                        f"<!-- example: NAME --> before it and add a case NAME to CASES, or "
                        f"<!-- example: not run (why) -->")
                continue
            if not shell:
                problems.append(f"{fence.where}: a marker on a ```{fence.lang} fence, which is "
                                f"not a shell example")
            elif NOT_RUN.fullmatch(fence.marker):
                continue
            elif fence.marker.startswith("not run"):
                problems.append(f"{fence.where}: 'not run' needs its reason: "
                                f"<!-- example: not run (why) -->")
            elif not CASE_NAME.fullmatch(fence.marker):
                problems.append(f"{fence.where}: marker {fence.marker!r} is neither a case name "
                                f"nor 'not run (why)'")
            elif fence.marker in found:
                problems.append(f"{fence.where}: marker {fence.marker!r} is used before, at "
                                f"{found[fence.marker].where}")
            elif fence.marker not in cases:
                problems.append(f"{fence.where}: marker {fence.marker!r} names no case in CASES")
            elif cases[fence.marker].doc != doc:
                problems.append(f"{fence.where}: case {fence.marker!r} belongs to "
                                f"{cases[fence.marker].doc}")
            else:
                found[fence.marker] = fence
    for name, case in cases.items():
        if case.doc in texts and case.inline is None and name not in found:
            problems.append(f"{case.doc}: no example is marked {name!r}, the case has nothing "
                            f"to run")
    return found, problems


def inline_example(text: str, pattern: str) -> tuple[str, int] | None:
    """The code span of a sentence that matches `pattern`, and its line."""
    lines = text.split("\n")
    for fence in parse_fences("", text)[0]:
        lines[fence.line - 1:fence.end] = [""] * (fence.end - fence.line + 1)
    for span in re.finditer(r"`([^`\n]+)`", "\n".join(lines)):
        if re.fullmatch(pattern, span.group(1)):
            return span.group(1), text.count("\n", 0, span.start()) + 1
    return None


def logical_lines(body: str) -> list[str]:
    """The lines of a script, a line continued with a backslash joined to the next."""
    out, pending = [], ""
    for line in body.splitlines(keepends=True):
        pending += line
        if not line.rstrip("\n").endswith("\\"):
            out.append(pending)
            pending = ""
    return out + ([pending] if pending else [])


def is_command(line: str) -> bool:
    return bool(line.strip()) and not line.lstrip().startswith("#")


# --------------------------------------------------------------------------------------------
# Numbers: each limit and time-out the documents state, against the code

def read_defaults(program: str) -> dict[str, float | str]:
    """The values settings_defaults prints, the constants kept in .cpp files, and what follows."""
    values: dict[str, float | str] = {}
    listing = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    for line in listing.splitlines():
        name, _, value = line.partition("\t")
        values[name] = float(value) if re.fullmatch(r"[\d.]+", value) else value
    for name, (path, constant) in SOURCE_CONSTANTS.items():
        values[name] = source_constant(path, constant)
    values["mesh.port"] = float(str(values["mesh.listen"]).rsplit(":", 1)[1])
    values["api.port"] = float(str(values["api.listen"]).rsplit(":", 1)[1])
    values["token.hex_digits"] = 2 * float(values["token.random_bytes"])
    return values


# Constants inside a .cpp file, out of settings_defaults' reach: read from the source.
SOURCE_CONSTANTS = {
    "token.min_bytes": ("src/config/config.cpp", "kMinTokenLength"),
    "token.random_bytes": ("src/config/config.cpp", "kTokenBytes"),
    "tls.validity": ("src/api/tls_cert.cpp", "kValidity"),
    "accept.pause_first": ("src/common/accept_loop.cpp", "kPauseFirst"),
    "accept.pause_max": ("src/common/accept_loop.cpp", "kPauseMax"),
}
UNIT_TYPES = {"std::chrono::seconds": 1.0, "std::chrono::milliseconds": 0.001}


def source_constant(path: str, name: str) -> float:
    text = (ROOT / path).read_text(encoding="utf-8")
    found = re.search(rf"constexpr\s+([\w:]+)\s+{name}\s*(?:=\s*([^;]+)|\{{([^}}]+)\}});", text)
    if not found:
        raise ValueError(f"{path} no longer defines {name} as a constexpr constant")
    expression = (found.group(2) or found.group(3)).strip()
    if not re.fullmatch(r"[\d\sL*]+", expression):
        raise ValueError(f"{path}: {name} = {expression!r}, not a product of numbers")
    value = 1.0
    for factor in expression.replace("L", "").split("*"):
        value *= float(factor)
    return value * UNIT_TYPES.get(found.group(1), 1.0)


UNITS = {"": 1, "s": 1, "seconds": 1, "ms": 0.001, "days": 86400, "KiB": 1024, "MiB": 1024 ** 2}

# (document, the sentence with the number as its group, the value in the code, how they compare)
NUMBERS = [
    ("docs/deployment.md", r"registry of at most (\d+) nodes", "mesh.max_nodes", "="),
    ("docs/deployment.md", r"keep each group\s+within (\d+) nodes", "mesh.max_nodes", "="),
    ("docs/deployment.md", r"else after (\d+ s) of silence", "mesh.heartbeat_timeout", "="),
    ("docs/deployment.md", r"holds a handshake place\s+for up to (\d+ s)", "mesh.handshake_timeout",
     "="),
    ("docs/deployment.md", r"the rest of that\s+read \(up to (\d+) bytes\)", "mesh.handshake_bytes",
     "="),
    ("docs/deployment.md", r"A node may\s+pause up to (\d+ s)", "mesh.heartbeat_timeout", "="),
    ("docs/deployment.md", r"At most (\d+) nodes per relay", "mesh.max_nodes", "="),
    ("docs/deployment.md", r"the old one after (\d+ s) of silence", "mesh.heartbeat_timeout", "="),
    ("docs/deployment.md", r"\(at most (\d+) each\)", "mesh.max_nodes", "="),
    ("docs/deployment.md", r"survivors hold (\d+)\s+nodes each", "mesh.max_nodes", "="),
    ("docs/deployment.md", r"sends nothing is dropped after (\d+ s)", "mesh.heartbeat_timeout", "="),
    ("docs/deployment.md", r"% of the (\d+) places taken", "mesh.max_nodes", "="),
    ("docs/deployment.md", r"nodes beyond (\d+) are refused", "mesh.max_nodes", "="),
    ("README.md", r"Mesh nodes connect over TCP \(port (\d+)\)", "mesh.port", "="),
    ("README.md", r"registers up to (\d+) nodes", "mesh.max_nodes", "="),
    ("README.md", r"silent for (\d+ seconds)", "mesh.heartbeat_timeout", "="),
    ("README.md", r"\(port (\d+), TLS 1\.2 or later", "api.port", "="),
    ("README.md", r"or after (\d+ seconds), when it cuts", "shutdown_grace", "="),
    ("README.md", r"the (\d+)-node limit", "mesh.max_nodes", "="),
    ("README.md", r"its own (\d+)-node registry", "mesh.max_nodes", "="),
    ("README.md", r"at least (\d+) bytes, written without a line end", "token.min_bytes", "="),
    ("docs/api.md", r"the relay listens on `([\d.]+:\d+)` unless", "api.listen", "="),
    ("docs/api.md", r"valid (?:for )?(\d+ days)", "tls.validity", "="),
    ("docs/api.md", r"missing or shorter than (\d+) bytes", "token.min_bytes", "="),
    ("docs/api.md", r"(\d+) hexadecimal digits \(\d+ random bytes\)", "token.hex_digits", "="),
    ("docs/api.md", r"hexadecimal digits \((\d+) random bytes\)", "token.random_bytes", "="),
    ("docs/api.md", r"The token must be at least (\d+) bytes", "token.min_bytes", "="),
    ("docs/api.md", r"reads of up to (\d+) bytes", "mesh.frame_bytes", "="),
    ("docs/api.md", r"larger than (\d+) bytes \(or that arrives in pieces\)", "mesh.frame_bytes",
     "="),
    ("docs/api.md", r"every read of up to (\d+) bytes is one frame", "mesh.frame_bytes", "="),
    ("docs/api.md", r"over TCP to port (\d+)", "mesh.port", "="),
    ("docs/api.md", r"waits up to (\d+ s) after the accept", "mesh.handshake_timeout", "="),
    ("docs/api.md", r"reads once, at most (\d+) bytes", "mesh.handshake_bytes", "="),
    ("docs/api.md", r"\(up to (\d+) in all\)", "mesh.handshake_bytes", "="),
    ("docs/api.md", r"Bytes beyond the first (\d+) stay", "mesh.handshake_bytes", "="),
    ("docs/api.md", r"nothing arrives for more than (\d+ s)", "mesh.heartbeat_timeout", "="),
    ("docs/api.md", r"nothing within (\d+ s)", "mesh.handshake_timeout", "="),
    ("docs/api.md", r"(\d+) nodes already registered", "mesh.max_nodes", "="),
    ("docs/api.md", r"count toward the (\d+)", "mesh.max_nodes", "="),
    ("docs/api.md", r"after its (\d+ s) of silence", "mesh.heartbeat_timeout", "="),
    ("docs/api.md", r"the stale-node check, every (\d+ s)", "mesh.heartbeat_interval", "="),
    ("docs/api.md", r"without a frame for more than (\d+ s)", "mesh.heartbeat_timeout", "="),
    ("docs/api.md", r"more than (\d+ s) without a byte", "mesh.heartbeat_timeout", "="),
    ("docs/api.md", r"well inside the (\d+ s)", "mesh.heartbeat_timeout", "="),
    ("docs/api.md", r"Send something every \d+-(\d+ s) when idle", "mesh.heartbeat_timeout", "<"),
    ("docs/api.md", r"the registration limit, (\d+)", "mesh.max_nodes", "="),
    ("docs/api.md", r"body over (\d+ MiB)", "api.max_body_bytes", "="),
    ("docs/api.md", r"head over (\d+ KiB)", "api.max_header_bytes", "="),
    ("docs/api.md", r"connection bound \((\d+) open at once\)", "api.max_connections", "="),
    ("docs/api.md", r"bounded by (\d+ MiB) for them all", "api.max_held_answer_bytes", "="),
    ("docs/api.md", r"connection ends after (\d+ s) idle", "api.idle_timeout", "="),
    ("docs/api.md", r"take up one of the (\d+) places", "mesh.max_nodes", "="),
    ("docs/api.md", r"`([\d.]+:\d+)` for nodes", "mesh.listen", "="),
    ("docs/api.md", r"`([\d.]+:\d+)` for operators", "api.listen", "="),
    ("docs/security.md", r"one read of at most (\d+) bytes within", "mesh.handshake_bytes", "="),
    ("docs/security.md", r"bytes within (\d+ s) of the accept", "mesh.handshake_timeout", "="),
    ("docs/security.md", r"\| (\d+) at a time; an ID already registered", "mesh.max_nodes", "="),
    ("docs/security.md", r"one read of at most (\d+) bytes; the read buffer", "mesh.frame_bytes",
     "="),
    ("docs/security.md", r"Mesh silence \| (\d+ s) without a byte", "mesh.heartbeat_timeout", "="),
    ("docs/security.md", r"checked every (\d+ s), removed after", "mesh.heartbeat_interval", "="),
    ("docs/security.md", r"removed after (\d+ s) without a frame", "mesh.heartbeat_timeout", "="),
    ("docs/security.md", r"back-off (\d+ ms) doubling", "accept.pause_first", "="),
    ("docs/security.md", r"doubling to (\d+ s)", "accept.pause_max", "="),
    ("docs/security.md", r"TLS handshake \| (\d+ s) from the accept", "api.read_timeout", "="),
    ("docs/security.md", r"whole request within (\d+ s) of its first byte", "api.read_timeout",
     "="),
    ("docs/security.md", r"head \(request line and fields\) at most (\d+ KiB)",
     "api.max_header_bytes", "="),
    ("docs/security.md", r"body at most (\d+ MiB)", "api.max_body_bytes", "="),
    ("docs/security.md", r"written within (\d+ s) of the end of the request's head",
     "api.write_timeout", "="),
    ("docs/security.md", r"Kept-alive connection \| (\d+ s) idle", "api.idle_timeout", "="),
    ("docs/security.md", r"HTTP/2 streams \| (\d+) open at once", "h2.max_streams", "="),
    ("docs/security.md", r"a budget of (\d+), refilled", "h2.reset_burst", "="),
    ("docs/security.md", r"refilled at (\d+) a second", "h2.resets_per_second", "="),
    ("docs/security.md", r"\(RFC 9113 counting\) within (\d+ KiB)", "api.max_header_bytes", "="),
    ("docs/security.md", r"at most (\d+) CONTINUATION frames", "h2.max_continuations", "="),
    ("docs/security.md", r"ours uses at most (\d+)", "h2.encoder_table_bytes", "="),
    ("docs/security.md", r"at most (\d+) acknowledgements queued", "h2.max_queued_acks", "="),
    ("docs/security.md", r"at most (\d+) entries per SETTINGS frame", "h2.max_settings_entries",
     "="),
    ("docs/security.md", r"the whole request \(head and body\) within (\d+ s)", "api.read_timeout",
     "="),
    ("docs/security.md", r"each written within (\d+ s) of its request's head", "api.write_timeout",
     "="),
    ("docs/security.md", r"at most (\d+ MiB) of answers not yet taken",
     "h2.max_held_answer_bytes", "="),
    ("docs/security.md", r"and (\d+ MiB) for all connections together",
     "api.max_held_answer_bytes", "="),
    ("docs/security.md", r"API connections \| (\d+) open at once", "api.max_connections", "="),
    ("docs/security.md", r"no progress for (\d+ s) closes the connection", "api.write_timeout",
     "="),
    ("docs/security.md", r"the first request within (\d+ s)", "api.read_timeout", "="),
    ("docs/security.md", r"then (\d+ s) idle without an open stream", "api.idle_timeout", "="),
    ("docs/security.md", r"the last (\d+) streams are remembered", "h2.remembered_streams", "="),
    ("docs/security.md", r"at most (\d+) such resets per connection", "h2.max_stream_errors", "="),
    ("docs/security.md", r"past the (\d+), GOAWAY", "h2.max_stream_errors", "="),
    (MAN_PAGE, r"over TCP \(port (\d+) by default\)", "mesh.port", "="),
    (MAN_PAGE, r"registers up to (\d+) nodes", "mesh.max_nodes", "="),
    (MAN_PAGE, r"open at once, in any state \(default (\d+)\)", "api.max_connections", "="),
    ("README.md", r"the API connections open at once \(default (\d+)\)", "api.max_connections",
     "="),
    (MAN_PAGE, r"silent for (\d+ seconds)", "mesh.heartbeat_timeout", "="),
    (MAN_PAGE, r"\(port (\d+) by default; TLS", "api.port", "="),
    (MAN_PAGE, r"\(default ([\d.]+:\d+)\)\. An IPv6", "mesh.listen", "="),
    (MAN_PAGE, r"HTTPS API, in the same form \(default ([\d.]+:\d+)\)", "api.listen", "="),
    (MAN_PAGE, r"(\d+) random hexadecimal characters", "token.hex_digits", "="),
    (MAN_PAGE, r"shorter than (\d+) bytes", "token.min_bytes", "="),
    (MAN_PAGE, r"at least (\d+) bytes, taken exactly as stored", "token.min_bytes", "="),
    (MAN_PAGE, r"or after (\d+ seconds), when whatever is still open", "shutdown_grace", "="),
]


def plain_text(path: str, text: str) -> str:
    """A document's words on one line: roff markup of the man page undone, white space folded."""
    if path.endswith(".8"):
        text = re.sub(r"^\.(?:SH|SS|TP|PP|RS|RE|nf|fi|br|TH)\b.*$", "", text, flags=re.M)
        text = re.sub(r"^\.[A-Z]{1,2} ?", "", text, flags=re.M)
        text = text.replace("\\-", "-").replace("\\e", "\\").replace('"', "")
        text = text.replace("\\(lq", "").replace("\\(rq", "")
    return " ".join(text.split())


def number_problems(texts: dict[str, str], values: dict[str, float | str]) -> list[str]:
    problems = []
    for doc, pattern, key, relation in NUMBERS:
        if doc not in texts:
            continue
        words = plain_text(doc, texts[doc])
        found = list(re.finditer(pattern, words))
        if not found:
            problems.append(f"{doc}: no sentence matches {pattern!r} any more: update NUMBERS "
                            f"(it holds the number to {key})")
        for match in found:
            stated = match.group(1)
            number = re.fullmatch(r"([\d.]+)\s*([A-Za-z]*)", stated)
            if isinstance(values[key], str):
                good = stated == values[key]
            elif number and number.group(2) in UNITS:
                amount = float(number.group(1)) * UNITS[number.group(2)]
                good = (math.isclose(amount, values[key]) if relation == "="
                        else amount < values[key])
            else:
                good = False
            if not good:
                problems.append(f"{doc}: {match.group(0)!r} states {stated}, but the code's "
                                f"{key} is {values[key]} (it must be {relation} that)")
    return problems


# --------------------------------------------------------------------------------------------
# Options: every one of --help in the man page and the README

def option_problems(help_text: str, man: str, readme: str) -> list[str]:
    problems = []
    man_words = plain_text(MAN_PAGE, man)

    def named(spelling, text):
        return re.search(rf"(?<![\w-]){re.escape(spelling)}(?![\w-])", text)

    options = []
    for line in help_text.splitlines():
        listed = re.match(r"\s+(-[\w-]+(?:,\s*-[\w-]+)*)(\s+\w+)?(?::\{([^}]*)\})?", line)
        if listed:
            options.append((re.findall(r"--?[\w-]+", listed.group(1)),
                            listed.group(3).split(",") if listed.group(3) else []))
    if not options:
        return [f"--help lists no option:\n{help_text}"]
    for spellings, choices in options:
        for spelling in spellings:
            if not named(spelling, man_words):
                problems.append(f"{MAN_PAGE}: no {spelling}, which --help lists")
        if not any(named(spelling, readme) for spelling in spellings):
            problems.append(f"README.md: no {' or '.join(spellings)}, which --help lists")
        for choice in choices:
            for doc, text in ((MAN_PAGE, man_words), ("README.md", readme)):
                if not named(choice, text):
                    problems.append(f"{doc}: {spellings[-1]}'s value {choice} is not named")
    section = re.search(r"^\.SH OPTIONS$(.*?)^\.SH ", man, re.S | re.M)
    known = {spelling for spellings, _ in options for spelling in spellings}
    for spelling in sorted(set(re.findall(r"(?<![\w-])--?[a-z][\w-]*",
                                          plain_text(MAN_PAGE, section.group(1) if section
                                                     else "")))):
        if spelling not in known:
            problems.append(f"{MAN_PAGE}: OPTIONS names {spelling}, which --help does not list")
    return problems


# --------------------------------------------------------------------------------------------
# Metric families: every one the documents name in a live scrape, every scraped one documented;
# the same for the values of the labels whose values come from a fixed set (all of which a scrape
# shows from the start, counted at zero)

METRIC_NAME = re.compile(r"\bvrx_relay_[a-z0-9_]*[a-z0-9]")
FIXED_LABELS = ("outcome", "cause", "listener", "file", "route")
LABEL_VALUE = re.compile(rf'\b({"|".join(FIXED_LABELS)})\s*!?=~?\s*"([^"]*)"')


def scraped_families(scrape: str) -> dict[str, str]:
    """{family: type} of the families whose # HELP and # TYPE lines the scrape holds."""
    helped = set(re.findall(r"^# HELP (\S+) ", scrape, re.M))
    return {name: kind for name, kind in re.findall(r"^# TYPE (\S+) (\S+)$", scrape, re.M)
            if name in helped}


def family_problems(texts: dict[str, str], scrape: str, reference: str) -> list[str]:
    families = scraped_families(scrape)
    problems = []
    if not families:
        return [f"the scrape holds no family:\n{fail_text(scrape)}"]
    for doc, text in texts.items():
        for name in sorted(set(METRIC_NAME.findall(text))):
            base = re.sub(r"_(bucket|sum|count)$", "", name)
            if name in families or families.get(base) == "histogram":
                continue
            problems.append(f"{doc}: names {name}, which the relay's scrape does not hold "
                            f"(no # HELP and # TYPE lines)")
    for name in sorted(families):
        if not re.search(rf"\b{name}\b", texts.get(reference, "")):
            problems.append(f"{reference}: the scrape's family {name} is not documented")
    scraped = {}
    for label, value in LABEL_VALUE.findall("\n".join(
            line for line in scrape.splitlines() if not line.startswith("#"))):
        scraped.setdefault(label, set()).add(value)
    for doc, text in texts.items():
        for label, value in sorted(set(LABEL_VALUE.findall(text))):
            if value not in scraped.get(label, set()) and not re.search(r"[|*+?\\]", value):
                problems.append(f'{doc}: names {label}="{value}", which the scrape does not hold')
    for label, values in sorted(scraped.items()):
        for value in sorted(values):
            if f"`{value}`" not in texts.get(reference, ""):
                problems.append(f"{reference}: the scrape's {label} `{value}` is not documented")
    return problems


def bucket_problems(text: str, scrape: str) -> list[str]:
    """docs/api.md's list of the histogram's buckets against the `le` values of a scrape."""
    stated = re.search(r"with the buckets (.*?\d m?s)\. ", " ".join(text.split()))
    if not stated:
        return ["docs/api.md: no sentence lists the histogram's buckets any more"]
    documented = sorted(float(amount) * UNITS[unit] for amount, unit in
                        re.findall(r"([\d.]+) (m?s)\b", stated.group(1)))
    live = sorted({float(le) for le in re.findall(
        r'^vrx_relay_api_request_duration_seconds_bucket\{[^}]*le="([^"+]+)"', scrape, re.M)})
    if len(documented) != len(live) or not all(map(math.isclose, documented, live)):
        return [f"docs/api.md: the buckets are {stated.group(1).strip()}; the scrape has "
                f"{', '.join(f'{le:g} s' for le in live)}"]
    return []


def documents_naming_metrics() -> dict[str, str]:
    """README.md and every text file under docs/: the places a metric's name can be."""
    paths = ["README.md"] + sorted(str(path.relative_to(ROOT))
                                   for path in (ROOT / "docs").rglob("*")
                                   if path.suffix in (".md", ".yml", ".yaml"))
    return {path: (ROOT / path).read_text(encoding="utf-8") for path in paths}


# --------------------------------------------------------------------------------------------
# The live part: a document's session, its relay, the shell its examples run in

def tls_context(alpn=None):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if alpn:
        context.set_alpn_protocols(alpn)
    return context


def request(host, port, method, path, token=None, headers=None, timeout=5.0):
    """(status, headers, body) of one HTTP/1.1 request over a new TLS connection."""
    connection = http.client.HTTPSConnection(host, port, context=tls_context(), timeout=timeout)
    try:
        sent = dict(headers or {})
        if token is not None:
            sent["Authorization"] = b"Bearer " + token
        connection.request(method, path, headers=sent)
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        connection.close()


def wait_for(predicate, timeout=WAIT_TIMEOUT):
    """Polls `predicate` until it gives a true value, which is returned; None at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(0.02)


API_LISTENING = re.compile(r": api: relay API listening on (\S+):(\d+) \(TLS\)$", re.M)


def relay_up(output_path: Path, process: subprocess.Popen) -> tuple[str, int] | str:
    """The address of a relay's API once it answers /health, or why it never did."""
    def answering():
        if process.poll() is not None:
            return "exited"
        listening = API_LISTENING.search(output_path.read_text(errors="replace"))
        if not listening:
            return None
        host = "127.0.0.1" if listening.group(1) == "0.0.0.0" else listening.group(1)
        try:
            status, _, _ = request(host, int(listening.group(2)), "GET", "/health", timeout=2)
        except OSError:
            return None
        return (host, int(listening.group(2))) if status == 200 else None

    up = wait_for(answering)
    if up is None or up == "exited":
        status = process.poll()
        what = "never answered /health" if status is None else f"exited with status {status}"
        return f"the relay {what}:\n{fail_text(output_path.read_text(errors='replace'))}"
    return up


def interrupt(process: subprocess.Popen, timeout=15.0) -> int | None:
    """Ctrl+C to the process's group, as a terminal sends it; its status, None if it stays."""
    try:
        os.killpg(process.pid, signal.SIGINT)
    except ProcessLookupError:
        pass
    try:
        return process.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        return None


class Session:
    """One document's examples: its HOME, the relay `make run` would start, the shell's state."""

    def __init__(self, doc: str, work: Path):
        self.doc = doc
        self.work = work
        slug = re.sub(r"\W+", "-", doc)
        self.dir = work / slug
        self.home = self.dir / "home"
        self.home.mkdir(parents=True)
        self.log_path = self.dir / "relay.log"
        self.state = self.dir / "state.sh"
        self.env = environment(self.home, work)
        self.relay: subprocess.Popen | None = None
        self.relay_log = None
        self.nodes: dict[bytes, socket.socket] = {}
        self.saved: dict = {}   # what a case's `before` keeps for its checks
        self.relay_since = 0    # where the running relay's log begins
        self.pieces = 0
        baseline = subprocess.run(["bash", "-c", "compgen -v"], env=self.env, capture_output=True,
                                  text=True, check=True).stdout
        (self.dir / "baseline").write_text(baseline)
        # The shell of the examples: what the examples before set, and where they left off.
        common = (f"unset BASH_ENV\n"
                  f"if [ -f {self.state} ]; then . {self.state}; fi\n")
        (self.dir / "load.sh").write_text(common)
        (self.dir / "load-and-keep.sh").write_text(
            common +
            "__vrx_keep() {\n"
            "  __vrx_status=$?\n"
            "  set +e\n"
            f"  __vrx_names=$(compgen -v | grep -vxF -f {self.dir / 'baseline'} |"
            " grep -vE '^(__vrx|BASH|_$|OLDPWD$|PIPESTATUS$)')\n"
            "  { if [ -n \"$__vrx_names\" ]; then declare -p $__vrx_names; fi\n"
            f"    printf 'cd %q\\n' \"$PWD\"; }} > {self.state}.new 2>/dev/null\n"
            f"  mv {self.state}.new {self.state}\n"
            "  exit $__vrx_status\n"
            "}\n"
            "trap __vrx_keep EXIT\n")

    # The relay -------------------------------------------------------------------------------

    def token(self) -> bytes:
        return (self.home / ".vrx-relay" / "api-token").read_bytes()

    def start_relay(self) -> str | None:
        if self.relay is not None:
            return None
        self.relay_log = open(self.log_path, "ab")
        self.relay_since = self.log_size()
        self.relay = subprocess.Popen([str(self.work / "build" / "vrx-relay")], cwd=self.work,
                                      env=self.env, stdin=subprocess.DEVNULL,
                                      stdout=self.relay_log, stderr=subprocess.STDOUT,
                                      start_new_session=True)
        up = relay_up(self.log_path, self.relay)
        if isinstance(up, str):
            self.relay = None
            return f"{self.doc}: the relay for its examples did not start: {up}"
        self.saved.setdefault("tokens", set()).add(self.token())
        return None

    def stop_relay(self) -> str | None:
        if self.relay is None:
            return None
        for node in self.nodes.values():
            node.close()
        self.nodes.clear()
        status = interrupt(self.relay)
        self.relay = None
        self.relay_log.close()
        log = Run(self, since=self.relay_since).log()
        if status != 0 or "relay: server stopped" not in log:
            return (f"{self.doc}: the relay did not stop in order on Ctrl+C (status {status}):\n"
                    f"{fail_text(log)}")
        return None

    def log_size(self) -> int:
        return self.log_path.stat().st_size if self.log_path.exists() else 0

    def api(self, method, path, token=True, headers=None):
        return request("127.0.0.1", 8444, method, path, self.token() if token else None, headers)

    def api_json(self, path):
        status, _, body = self.api("GET", path)
        return json.loads(body) if status == 200 else None

    def connect_node(self, node_id: bytes) -> str | None:
        """A node as the mesh protocol has it: its ID alone, read before anything else comes."""
        since = self.log_size()
        node = socket.create_connection(("127.0.0.1", 5355), timeout=5)
        node.sendall(node_id)
        self.nodes[node_id] = node
        return Log(rf"relay: node {re.escape(node_id.decode())} authenticated from ")(
            Run(self, since=since))

    def close_node(self, node_id: bytes) -> str | None:
        since = self.log_size()
        self.nodes.pop(node_id).close()
        return Log(rf"relay: node {re.escape(node_id.decode())} disconnected")(
            Run(self, since=since))

    def variable(self, name: str) -> str:
        """A shell variable as the examples left it."""
        return subprocess.run(["bash", "-c", f'. {self.state}; printf %s "${name}"'],
                              capture_output=True, text=True, env=self.env).stdout

    # The shell ----------------------------------------------------------------------------------

    def bash(self, text: str, keep_state=True) -> tuple[subprocess.Popen, Path, Path]:
        """Starts `text` as a script of its own process group, as a terminal's job."""
        self.pieces += 1
        script = self.dir / f"piece-{self.pieces}.sh"
        script.write_text(text)
        out, err = script.with_suffix(".out"), script.with_suffix(".err")
        prelude = self.dir / ("load-and-keep.sh" if keep_state else "load.sh")
        with open(out, "wb") as stdout, open(err, "wb") as stderr:
            process = subprocess.Popen(["bash", "-e", "-o", "pipefail", str(script)],
                                       cwd=self.work, env=dict(self.env, BASH_ENV=str(prelude)),
                                       stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                       start_new_session=True)
        return process, out, err

    def run_piece(self, text: str, timeout: float) -> tuple[int | None, str, str]:
        process, out, err = self.bash(text)
        try:
            status = process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            status = None
        return status, out.read_text(errors="replace"), err.read_text(errors="replace")


def environment(home: Path, work: Path) -> dict[str, str]:
    """A fresh login's environment: its own HOME, the executable under test on PATH, UTC."""
    return {"HOME": str(home), "PATH": f"{work / 'bin'}:/usr/local/sbin:/usr/local/bin:"
                                       f"/usr/sbin:/usr/bin:/sbin:/bin",
            "TZ": "UTC", "LANG": "C.UTF-8", "USER": "root", "LOGNAME": "root", "SHELL": "/bin/bash"}


@dataclasses.dataclass
class Run:
    """What one example did, for its checks: its output, the relay's log since it began."""
    session: Session
    stdout: str = ""
    stderr: str = ""
    since: int = 0
    log_path: Path | None = None
    cursor: int = 0  # output lines taken by the ordered checks before

    def log(self, since: int | None = None) -> str:
        path = self.log_path or self.session.log_path
        with open(path, "rb") as f:
            f.seek(self.since if since is None else since)
            return f.read().decode(errors="replace")

    def lines(self) -> list[str]:
        return self.stdout.splitlines()


# --------------------------------------------------------------------------------------------
# Checks: each takes a Run and answers what is wrong, or None

class Out:
    """A line of the output matches `pattern`, after the lines earlier checks took."""

    def __init__(self, pattern):
        self.pattern = re.compile(pattern)

    def __call__(self, run: Run):
        lines = run.lines()
        for i in range(run.cursor, len(lines)):
            if self.pattern.search(lines[i]):
                run.cursor = i + 1
                return None
        return (f"no line of the output (from line {run.cursor + 1}) matches "
                f"{self.pattern.pattern!r}:\n{fail_text(run.stdout)}")


class Exactly:
    def __init__(self, text):
        self.text = text

    def __call__(self, run: Run):
        if run.stdout != self.text:
            return f"the output is {run.stdout!r}, not {self.text!r}"
        return None


def json_at(path: str, value):
    """The member at a path such as `nodes[node_id=a1b2c3d4].bytes_recv` or `nodes.#`."""
    for part in re.findall(r"\[[^]]*\]|[^.[\]]+", path):
        if part == "#":
            value = len(value)
        elif part.startswith("["):
            key, _, wanted = part[1:-1].partition("=")
            value = next((item for item in value if str(item.get(key)) == wanted), None)
            if value is None:
                raise KeyError(part)
        else:
            value = value[part]
    return value


def form(value):
    """What stays of a value from run to run: its type; a text's shape, hex digit runs folded."""
    if isinstance(value, str):
        return "str " + re.sub(r"[0-9a-f]+", "x", value)
    return type(value).__name__


def compare(documented, live, vary=frozenset(), unordered=None, path="", shape_only=False):
    """What differs between a documented answer and a live one: the members, their order and
    their values, except the values of `vary` (only their form then). `unordered` names lists
    in no defined order and the member that identifies their elements (None: plain values)."""
    unordered = unordered or {}
    here = path or "the answer"
    if isinstance(documented, dict) and isinstance(live, dict):
        if list(documented) != list(live):
            return [f"{here}: members {list(live)}, documented {list(documented)}"]
        out = []
        for key in documented:
            out += compare(documented[key], live[key], vary, unordered, f"{path}.{key}".lstrip("."),
                           shape_only or key in vary)
        return out
    if isinstance(documented, list) and isinstance(live, list):
        key = path.rsplit(".", 1)[-1]
        if shape_only:
            if documented and live:
                return [p for item in live for p in compare(documented[0], item, vary, unordered,
                                                            f"{path}[]", True)][:5]
            return []
        if key in unordered:
            member = unordered[key]
            def index(items):
                return {json.dumps(item[member] if member else item): item for item in items}
            documented_items, live_items = index(documented), index(live)
            if set(documented_items) != set(live_items):
                return [f"{here}: holds {sorted(live_items)}, "
                        f"documented {sorted(documented_items)}"]
            return [p for k in documented_items for p in compare(
                documented_items[k], live_items[k], vary, unordered, f"{path}[{k}]")]
        if len(documented) != len(live):
            return [f"{here}: {len(live)} elements, documented {len(documented)}"]
        return [p for i, (d, v) in enumerate(zip(documented, live))
                for p in compare(d, v, vary, unordered, f"{path}[{i}]")]
    if shape_only:
        if form(documented) != form(live):
            return [f"{here}: {live!r} is not of the documented form of {documented!r}"]
        return []
    if type(documented) is not type(live) or documented != live:
        return [f"{here}: {live!r}, documented {documented!r}"]
    return []


class Json:
    """The next line of the output, which is JSON: like the documented answer of the example
    `sample` (values too, but for those that vary) or `like` (members, order and forms only),
    with the values `where` asks for (a value, a regular expression or a predicate)."""

    def __init__(self, sample=None, like=None, where=None):
        self.sample, self.like, self.where = sample, like, where or {}

    def __call__(self, run: Run):
        lines = run.lines()
        for i in range(run.cursor, len(lines)):
            if not lines[i].strip():
                continue
            run.cursor = i + 1
            try:
                live = json.loads(lines[i])
            except ValueError:
                return f"line {i + 1} of the output is not JSON: {lines[i][:200]!r}"
            problem = self.judge(live)
            return problem and f"line {i + 1} of the output: {problem}"
        return (f"the output ends before a JSON line (from line {run.cursor + 1}):\n"
                f"{fail_text(run.stdout)}")

    def judge(self, live):
        out = []
        for name, shape_only in ((self.sample, False), (self.like, True)):
            if name:
                case, answer = documented_answer(name)
                out += compare(answer, live, case.vary, case.unordered, shape_only=shape_only)
        for path, wanted in self.where.items():
            try:
                value = json_at(path, live)
            except (KeyError, IndexError, TypeError):
                out.append(f"{path}: missing")
                continue
            if isinstance(wanted, re.Pattern):
                good = isinstance(value, str) and wanted.fullmatch(value)
            elif callable(wanted):
                good = wanted(value)
            else:
                good = value == wanted and type(value) is type(wanted)
            if not good:
                out.append(f"{path} is {value!r}, expected {getattr(wanted, 'pattern', wanted)!r}")
        return "; ".join(out) if out else None


class Log:
    """A line of the relay's log since the example began (or since the relay started) matches
    `pattern`, waiting for it a while."""

    def __init__(self, pattern, timeout=5.0, since_start=False):
        self.pattern, self.timeout = re.compile(pattern, re.M), timeout
        self.since_start = since_start

    def __call__(self, run: Run):
        def log():
            return run.log(since=0 if self.since_start else None)
        if wait_for(lambda: self.pattern.search(log()), self.timeout):
            return None
        return f"no log line matches {self.pattern.pattern!r}; the log:\n{fail_text(log())}"


class Api:
    """An answer of the relay holds: `holds` of the JSON at `path` (waiting for it)."""

    def __init__(self, path, holds, what):
        self.path, self.holds, self.what = path, holds, what

    def __call__(self, run: Run):
        def holding():
            try:
                answer = run.session.api_json(self.path)
            except OSError:
                return None
            return answer is not None and self.holds(answer)
        if wait_for(holding):
            return None
        return f"{self.path}: never {self.what}"


class Files:
    """Each path (~ for the session's HOME) exists with its mode."""

    def __init__(self, modes):
        self.modes = modes

    def __call__(self, run: Run):
        out = []
        for path, mode in self.modes.items():
            full = Path(path.replace("~", str(run.session.home), 1))
            if not full.exists():
                out.append(f"{path} is missing")
            elif (has := stat.S_IMODE(full.stat().st_mode)) != mode:
                out.append(f"{path} has mode {has:04o}, not {mode:04o}")
        return "; ".join(out) if out else None


def documented_answer(name: str):
    """A case and the answer documented right after its example, as JSON."""
    case = CASES[name]
    fence = FOUND[name].answer
    if fence is None:
        raise ValueError(f"{FOUND[name].where}: no answer follows the example {name}")
    return case, json.loads(fence.body)


def metrics_excerpt(run: Run, fence: Fence, vary) -> str | None:
    """Every line of a documented scrape excerpt (but `...`) in the live scrape, in its order:
    # HELP and # TYPE lines as they are, samples with their value unless their family varies."""
    live = run.lines()
    at = 0
    for documented in fence.body.splitlines():
        if documented.strip() in ("", "..."):
            continue
        series = documented.rsplit(" ", 1)[0]
        family = re.match(r"[a-z_]+", documented)
        loose = not documented.startswith("#") and family and family.group(0) in vary
        for i in range(at, len(live)):
            if live[i] == documented or (loose and live[i].rsplit(" ", 1)[0] == series):
                at = i + 1
                break
        else:
            return (f"{fence.where}: the documented line {documented!r} is not in the scrape "
                    f"(after line {at}):\n{fail_text(chr(10).join(live))}")
    return None


# --------------------------------------------------------------------------------------------
# The cases: what each example's text says it shows

@dataclasses.dataclass
class Case:
    doc: str
    checks: list = dataclasses.field(default_factory=list)  # after the example, in this order
    relay: bool = True  # the document's relay runs (False: stopped first, the example starts one)
    # Every command line starts a relay in the foreground: it runs until that relay answers, the
    # checks of its line (in `line_checks`) pass and Ctrl+C stops it, with exit status 0.
    each_line_a_relay: bool = False
    line_checks: list = dataclasses.field(default_factory=list)
    # A line (regular expression) that runs until Ctrl+C: it starts on its own, as in another
    # terminal, the rest runs once `ready` holds, `running` is checked, and it gets Ctrl+C.
    until_ctrl_c: str | None = None
    ready: Callable | None = None
    running: list = dataclasses.field(default_factory=list)
    # After a line (regular expression), what the rest waits for, as an operator who watches the
    # log before going on.
    after: dict = dataclasses.field(default_factory=dict)
    before: Callable | None = None  # what the text says was done before the example
    # The fence after the example is its answer: "sample" (JSON, equal but for `vary`),
    # "metrics" (an excerpt of a scrape); "comment": the example's last comment is its output.
    answer: str | None = None
    vary: frozenset = frozenset()
    unordered: dict = dataclasses.field(default_factory=dict)
    inline: str | None = None  # the example is a code span of a sentence matching this
    timeout: float = EXAMPLE_TIMEOUT


UTC_SECONDS = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
TIMES = frozenset({"timestamp", "started_at", "uptime_seconds", "connected_at", "last_seen"})
NODE_KEYS = ("node_id", "name", "mesh_id", "remote_addr", "state", "connected_at", "last_seen",
             "bytes_sent", "bytes_recv", "frames_sent", "frames_recv", "transport")


def api_reference_relay(session: Session):
    """docs/api.md's relay: "a few nodes connected", as its text tells: a1b2c3d4 sent one
    100-byte frame while 0000beef and node-c!! were registered, dddd0001 came later; one
    handshake too short, one request without the token and one scrape before the examples'."""
    for node_id in (b"0000beef", b"a1b2c3d4", b"node-c!!"):
        if problem := session.connect_node(node_id):
            return problem
    session.nodes[b"a1b2c3d4"].sendall(b"x" * 100)
    if not wait_for(lambda: (session.api_json("/api/v1/relay/stats") or {}).get(
            "total_bytes_recv") == 100):
        return "the 100 bytes of a1b2c3d4 were never counted"
    since = session.log_size()
    with socket.create_connection(("127.0.0.1", 5355)) as short:
        short.sendall(b"abc")
        if problem := Log(r"relay: handshake too short from ")(Run(session, since=since)):
            return problem
    if problem := session.connect_node(b"dddd0001"):
        return problem
    since = session.log_size()
    if session.api("GET", "/api/v1/relay/stats", token=False)[0] != 401:
        return "stats without the token was not refused"
    # The Token section's refusal line, as it quotes it.
    if problem := Log(r"api: unauthorized request from 127\.0\.0\.1:\d+ to "
                      r"/api/v1/relay/stats \(no auth header\)$")(Run(session, since=since)):
        return problem
    status, _, body = session.api("GET", "/api/v1/relay/metrics")
    session.saved["scrape"] = body.decode()
    return None if status == 200 else f"the scrape answered {status}"


def keep_token(session: Session):
    session.saved["old token"] = session.token()


def rotated_token(run: Run):
    new = run.session.token()
    run.session.saved["tokens"].add(new)
    mode = stat.S_IMODE((run.session.home / ".vrx-relay" / "api-token").stat().st_mode)
    problems = []
    if not re.fullmatch(rb"[0-9a-f]{64}", new):
        problems.append(f"the new token is {new!r}, not 64 hex digits without a line end")
    if mode != 0o600:
        problems.append(f"the new token file has mode {mode:04o}, not 0600")
    for token, status in ((run.session.saved["old token"], 401), (new, 200)):
        got = request("127.0.0.1", 8444, "GET", "/api/v1/relay/status", token)[0]
        if got != status:
            problems.append(f"{'the old' if status == 401 else 'the new'} token was answered "
                            f"{got}, not {status}")
    return "; ".join(problems) or None


def rotated_certificate(run: Run):
    """New connections are shown the new certificate, and the expiry metric is its notAfter."""
    path = run.session.home / ".vrx-relay" / "tls-cert.pem"
    with socket.create_connection(("127.0.0.1", 8444), timeout=5) as raw:
        with tls_context().wrap_socket(raw) as tls:
            shown = tls.getpeercert(binary_form=True)
    if shown != ssl.PEM_cert_to_DER_cert(path.read_text()):
        return "new connections are not shown the new certificate"
    end = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-dateopt", "iso_8601", "-in",
                          str(path)], capture_output=True, text=True).stdout
    not_after = calendar.timegm(time.strptime(end.strip().split("=", 1)[1], "%Y-%m-%d %H:%M:%SZ"))
    scrape = run.session.api("GET", "/api/v1/relay/metrics")[2].decode()
    shown_expiry = re.search(r"^vrx_relay_tls_certificate_expiry_timestamp_seconds (\S+)$", scrape,
                             re.M)
    if not shown_expiry or float(shown_expiry.group(1)) != not_after:
        return (f"vrx_relay_tls_certificate_expiry_timestamp_seconds is "
                f"{shown_expiry.group(1) if shown_expiry else 'missing'}, the certificate ends at "
                f"{not_after:.0f}")
    return None


def token_variable(run: Run):
    if run.session.variable("TOKEN").encode() != run.session.token():
        return "TOKEN does not hold the token"
    return None


def copy_pinned_certificate(session: Session):
    """"copy tls-cert.pem to the client": the --connect-to example's relay-a-cert.pem."""
    where = Path(session.variable("PWD") or session.work)
    shutil.copy(session.home / ".vrx-relay" / "tls-cert.pem", where / "relay-a-cert.pem")


def stopped_in_order(run: Run):
    if "relay: server stopped" not in run.log():
        return "the relay did not log its stop"
    return None


CASES: dict[str, Case] = {
    # README.md ---------------------------------------------------------------------------------
    "readme-try": Case(
        "README.md",
        until_ctrl_c=r"\(printf 'abcd1234'; .*\| nc .*127\.0\.0\.1 5355\n",
        ready=Log(r"relay: node abcd1234 authenticated from 127\.0\.0\.1:\d+$"),
        checks=[
            Json(sample="api-health"),
            Json(like="api-status", where={"connected_nodes": 0, "running": True,
                                           "started_at": UTC_SECONDS}),
            Json(like="api-nodes", where={"total": 1, "nodes.#": 1,
                                          "nodes[node_id=abcd1234].state": "active"}),
            Json(like="api-stats", where={"connected_nodes": 1}),
            Out(r"The negotiated protocol: h2$"),
            Out(r"recv \(stream_id=\d+\) :status: 200$"),
            Out(r"recv HEADERS frame"),
            Files({"~/.vrx-relay": 0o700, "~/.vrx-relay/api-token": 0o600,
                   "~/.vrx-relay/tls-cert.pem": 0o600, "~/.vrx-relay/tls-key.pem": 0o600}),
            Log(r"Mesh I/O engine: ", since_start=True),
            Log(r"relay: node abcd1234 disconnected$"),
        ]),
    # The sentence's one-shot node: registered and dropped "in the same moment", nc ending by
    # itself once its input has ended.
    "readme-one-shot-node": Case(
        "README.md", inline=r"printf 'abcd1234' \| nc.* 127\.0\.0\.1 5355", timeout=5,
        checks=[Log(r"relay: node abcd1234 registered"),
                Log(r"relay: read error from abcd1234: End of file$"),
                Log(r"relay: node abcd1234 disconnected$")]),
    "readme-options": Case(
        "README.md", relay=False, each_line_a_relay=True,
        line_checks=[
            [Log(r"Config directory: /var/lib/vrx-relay$"),
             Log(r"relay: listening for mesh connections on 0\.0\.0\.0:5355 "),
             Log(r"api: relay API listening on 127\.0\.0\.1:8444 "),
             Files({"/var/lib/vrx-relay": 0o700, "/var/lib/vrx-relay/api-token": 0o600,
                    "/var/lib/vrx-relay/tls-cert.pem": 0o600,
                    "/var/lib/vrx-relay/tls-key.pem": 0o600})],
            # "free ports, shown in the log"
            [Log(r"relay: listening for mesh connections on 127\.0\.0\.1:[1-9]\d* "),
             Log(r"api: relay API listening on 127\.0\.0\.1:[1-9]\d* ")],
        ]),
    # docs/api.md -------------------------------------------------------------------------------
    "api-connecting": Case(
        "docs/api.md", before=api_reference_relay,
        checks=[token_variable, Json(sample="api-health"), Json(sample="api-health")]),
    "api-connect-to": Case(
        "docs/api.md", before=copy_pinned_certificate, checks=[Json(sample="api-status")]),
    "api-roles": Case(
        "docs/api.md", answer="sample",
        checks=[Log(r"api: RBAC denied DELETE /api/v1/relay/nodes/a1b2c3d4 from 127\.0\.0\.1:\d+ "
                    r"\(role=viewer, required=operator\)$")]),
    "api-endpoints": Case(
        "docs/api.md",
        checks=[Exactly(""), token_variable,
                lambda run: None if run.session.variable("RELAY") == "https://127.0.0.1:8444"
                else "RELAY is not https://127.0.0.1:8444"]),
    "api-health": Case("docs/api.md", answer="sample", vary=frozenset({"timestamp"}),
                       checks=[Json(where={"timestamp": UTC_SECONDS})]),
    "api-status": Case(
        "docs/api.md", answer="sample", vary=TIMES | {"node_id"},
        checks=[Json(where={"started_at": UTC_SECONDS, "node_id": re.compile(r"[0-9a-f]{8}")})]),
    "api-nodes": Case("docs/api.md", answer="sample", vary=TIMES | {"remote_addr"},
                      unordered={"nodes": "node_id"}),
    "api-node": Case("docs/api.md", answer="sample", vary=TIMES | {"remote_addr"}),
    "api-stats": Case("docs/api.md", answer="sample", vary=TIMES | {"node_id"}),
    "api-segments": Case("docs/api.md", answer="sample", unordered={"node_ids": None}),
    "api-metrics": Case("docs/api.md", answer="metrics",
                        vary=frozenset({"vrx_relay_start_time_seconds"})),
    "api-status-page": Case("docs/api.md", answer="comment"),
    # The steps depend on how long the relay has run: their form is checked, not their values.
    "api-history": Case("docs/api.md", checks=[Json(like="api-history", where={
        "interval_ms": 10000, "steps": lambda steps: isinstance(steps, list) and len(steps) <= 359,
        "limits": lambda limits: limits.get("max_nodes") == 500})]),
    # The node in the shell: its ID read alone, its first 'ping' a frame of 4 bytes a second
    # later. The a1b2c3d4 of the examples above leaves first: an ID in use is refused.
    "api-minimal-node": Case(
        "docs/api.md",
        before=lambda session: session.close_node(b"a1b2c3d4"),
        until_ctrl_c=r".*\| nc .*relay-a\.example\.net 5355\n",
        ready=Log(r"relay: node a1b2c3d4 authenticated from 127\.0\.0\.1:\d+$"),
        running=[Api("/api/v1/relay/nodes/a1b2c3d4",
                     lambda node: node["bytes_recv"] == 4 and node["frames_recv"] == 1,
                     "counted the first 'ping' as one frame of 4 bytes")],
        checks=[Log(r"relay: node a1b2c3d4 disconnected$")]),
    "api-rotate-token": Case(
        "docs/api.md", before=keep_token,
        after={r"kill -HUP .*\n": Log(r"Reloaded: ")},
        checks=[Log(r"Reloaded: API token"), rotated_token]),
    "api-rotate-certificate": Case(
        "docs/api.md",
        after={r"kill -HUP .*\n": Log(r"Reloaded: ")},
        checks=[Json(sample="api-health"), Log(r"Reloaded: API token and TLS certificate$"),
                rotated_certificate]),
    # docs/deployment.md ------------------------------------------------------------------------
    # The balancer's health check by hand: grep -q fails the example unless the relay says healthy.
    "deployment-health-check": Case("docs/deployment.md"),
    "api-firewall": Case(
        "docs/api.md", relay=False, each_line_a_relay=True,
        line_checks=[
            [Log(r"api: relay API listening on 127\.0\.0\.1:8444 "),
             Log(r"relay: listening for mesh connections on 0\.0\.0\.0:5355 ")],
            [Log(r"api: relay API listening on 10\.0\.5\.2:8444 "),
             Log(r"relay: listening for mesh connections on 10\.20\.0\.2:5355 ")],
        ]),
}
FOUND: dict[str, Fence] = {}  # each case's example, once the documents are read


def run_case(session: Session, name: str, case: Case, fence: Fence | None, text: str,
             where: str) -> list[str]:
    """Runs one example as its case says; what went wrong, each naming the example."""
    def named(problem):
        return f"{where} (example {name}): {problem}"

    if case.relay:
        if problem := session.start_relay():
            return [named(problem)]
    elif problem := session.stop_relay():
        return [named(problem)]
    if case.before:
        if problem := case.before(session):
            return [named(f"before the example: {problem}")]
    if case.each_line_a_relay:
        return [named(p) for p in run_relay_lines(session, case, text)]

    run = Run(session, since=session.log_size())
    problems = []
    background = None
    pieces = split(text, case)
    lines = [line for kind, line in pieces if kind == "background"]
    if case.until_ctrl_c and len(lines) != 1:
        return [named(f"{len(lines)} lines match until_ctrl_c {case.until_ctrl_c!r}, not one")]
    waits = sum(kind == "wait" for kind, _ in pieces)
    if waits != len(case.after):
        return [named(f"{waits} lines match the {len(case.after)} patterns of `after`")]
    for kind, piece in pieces:
        if kind == "run":
            status, out, err = session.run_piece(piece, case.timeout)
            run.stdout += out
            run.stderr += err
            if status != 0:
                what = (f"did not end within {case.timeout:.0f} s" if status is None
                        else f"ended with status {status}")
                problems.append(f"{what}; the part that ran:\n{fail_text(piece)}\n  its output:\n"
                                f"{fail_text(out)}\n  its errors:\n{fail_text(err)}")
                break
        elif kind == "wait":
            if problem := piece(run):
                problems.append(f"waiting before going on: {problem}")
                break
        else:
            background, out_path, err_path = session.bash(piece, keep_state=False)
            if problem := case.ready(run):
                problems.append(f"{piece.strip()!r} never got ready: {problem}\n  its errors:\n"
                                f"{fail_text(err_path.read_text(errors='replace'))}")
                break
    if not problems:
        problems += [p for check in case.running if (p := check(run))]
    if background is not None:
        status = interrupt(background, timeout=5)
        if status is None:
            problems.append("the line that runs until Ctrl+C did not end on Ctrl+C")
    if not problems:
        problems += answer_problems(run, case, fence)
        problems += [p for check in case.checks if (p := check(run))]
    return [named(p) for p in problems]


def split(text: str, case: Case) -> list[tuple[str, object]]:
    """The example as parts: ("run", script), ("wait", check), ("background", line)."""
    parts: list[tuple[str, object]] = []
    piece = ""
    for line in logical_lines(text):
        if case.until_ctrl_c and re.fullmatch(case.until_ctrl_c, line):
            if any(is_command(x) for x in piece.splitlines()):
                parts.append(("run", piece))
            parts.append(("background", line))
            piece = ""
            continue
        piece += line
        for pattern, wait in case.after.items():
            if re.fullmatch(pattern, line):
                parts += [("run", piece), ("wait", wait)]
                piece = ""
    if any(is_command(x) for x in piece.splitlines()):
        parts.append(("run", piece))
    return parts


def answer_problems(run: Run, case: Case, fence: Fence | None) -> list[str]:
    if case.answer is None:
        return []
    if case.answer == "comment":
        comments = [line.strip()[1:].strip() for line in fence.body.splitlines()
                    if line.strip().startswith("#")]
        return [p for p in [Exactly(comments[-1] + "\n")(run)] if p]
    if fence is None or fence.answer is None:
        return ["no documented answer follows the example"]
    if case.answer == "metrics":
        return [p for p in [metrics_excerpt(run, fence.answer, case.vary)] if p]
    try:
        documented = json.loads(fence.answer.body)
    except ValueError as error:
        return [f"{fence.answer.where}: the documented answer is not JSON: {error}"]
    lines = [line for line in run.lines() if line.strip()]
    if len(lines) != 1:
        return [f"the output is not one line of JSON:\n{fail_text(run.stdout)}"]
    try:
        live = json.loads(lines[0])
    except ValueError:
        return [f"the output is not JSON: {lines[0]!r}"]
    run.cursor = 0
    return [f"against {fence.answer.where}: {p}"
            for p in compare(documented, live, case.vary, case.unordered)]


def run_relay_lines(session: Session, case: Case, text: str) -> list[str]:
    commands = [line for line in logical_lines(text) if is_command(line)]
    if len(commands) != len(case.line_checks):
        return [f"{len(commands)} command lines, but checks for {len(case.line_checks)}"]
    problems = []
    for line, checks in zip(commands, case.line_checks):
        process, out, _ = session.bash(line, keep_state=False)
        err = out.with_suffix(".err")
        up = relay_up(err, process)
        run = Run(session, since=0, log_path=err)
        if isinstance(up, str):
            problems.append(f"{line.strip()!r}: {up}")
            interrupt(process)
            continue
        problems += [f"{line.strip()!r}: {p}" for check in checks if (p := check(run))]
        status = interrupt(process)
        if status != 0:
            problems.append(f"{line.strip()!r}: Ctrl+C ended it with status {status}, not 0")
        elif problem := stopped_in_order(run):
            problems.append(f"{line.strip()!r}: {problem}")
    return problems


def run_document(doc: str, work: Path, texts: dict[str, str]) -> tuple[list[str], int]:
    """Every case of a document, in the order of its examples; problems, examples run."""
    session = Session(doc, work)
    problems, ordered = [], []
    for name, case in CASES.items():
        if case.doc != doc:
            continue
        if case.inline:
            found = inline_example(texts[doc], case.inline)
            if found is None:
                problems.append(f"{doc}: no code span matches {case.inline!r} (case {name})")
                continue
            ordered.append((found[1], name, case, None, found[0], f"{doc}:{found[1]}"))
        elif name in FOUND:  # else the inventory says why
            fence = FOUND[name]
            ordered.append((fence.line, name, case, fence, fence.body, fence.where))
    ordered.sort(key=lambda item: item[0])
    try:
        for _, name, case, fence, text, where in ordered:
            started = time.monotonic()
            found = run_case(session, name, case, fence, text, where)
            took = time.monotonic() - started
            print(f"{'FAIL' if found else 'ok  '} {where} {name} ({took:.1f} s)")
            problems += found
    finally:
        if problem := session.stop_relay():
            problems.append(problem)
    log = session.log_path.read_bytes() if session.log_path.exists() else b""
    for token in session.saved.get("tokens", ()):
        if token in log:
            problems.append(f"{doc}: the relay logged its API token (README.md: \"The token is "
                            f"never logged\")")
    if "scrape" in session.saved:
        problems += family_problems(documents_naming_metrics(), session.saved["scrape"],
                                    "docs/api.md")
        problems += bucket_problems(texts["docs/api.md"], session.saved["scrape"])
    return problems, len(ordered)


# --------------------------------------------------------------------------------------------
# Claims: statements that have no example of their own

class FreeRelay:
    """The relay on free ports with its own data directory, for a claim."""

    def __init__(self, exe, work: Path, *args, data: Path | None = None):
        self.dir = Path(tempfile.mkdtemp(dir=work))
        self.data = data or self.dir / "data"
        self.output = self.dir / "output"
        self.process = subprocess.Popen(
            [exe, "--data-dir", str(self.data), "--mesh-listen", "127.0.0.1:0",
             "--api-listen", "127.0.0.1:0", *args], env=environment(self.dir, work),
            stdin=subprocess.DEVNULL, stdout=open(self.output, "wb"), stderr=subprocess.STDOUT,
            start_new_session=True)

    def up(self):
        return relay_up(self.output, self.process)

    def stop(self) -> str | None:
        status = interrupt(self.process)
        return None if status == 0 else f"Ctrl+C ended the relay with status {status}"

    def text(self):
        return self.output.read_text(errors="replace")


BAD_OPTIONS = [["--bogus"], ["--help", "--bogus"], ["--version", "--bogus"], ["--mesh-listen"],
               ["--mesh-listen", "nowhere"], ["--api-listen", "127.0.0.1:65536"],
               ["--mesh-io", "kqueue"], ["--data-dir", ""], ["-x"]]


def bad_options(exe, work):
    """README.md and the man page: "A bad option or value ends the relay at once with one line
    on standard error and exit status 2, before anything is created." """
    problems = []
    for args in BAD_OPTIONS:
        home = Path(tempfile.mkdtemp(dir=work))
        done = subprocess.run([exe, *args], cwd=home, env=environment(home, work),
                              capture_output=True, timeout=10)
        err = done.stderr.decode(errors="replace")
        said = f"vrx-relay {' '.join(repr(a) if not a else a for a in args)}"
        if done.returncode != 2:
            problems.append(f"{said}: exit status {done.returncode}, not 2")
        if done.stdout or err.count("\n") != 1 or not err.endswith("\n"):
            problems.append(f"{said}: not one line on standard error and nothing else "
                            f"(out {done.stdout[:80]!r}, errors {err[:160]!r})")
        if list(home.iterdir()):
            problems.append(f"{said}: created {[p.name for p in home.iterdir()]}")
    return problems


def missing_files(exe, work):
    """The man page's FILES and docs/api.md: at a start a missing or short token is replaced by
    a new one, a missing certificate is made with a new key, and a key missing beside its
    certificate stops the start."""
    first = FreeRelay(exe, work)
    if isinstance(up := first.up(), str):
        return [f"the first start: {up}"]
    if problem := first.stop():
        return [problem]
    data = first.data
    files = ("api-token", "tls-cert.pem", "tls-key.pem")
    # (what is done to the files, whether the relay then starts, the files it makes anew)
    cases = [
        ("api-token missing", lambda: (data / "api-token").unlink(), True, {"api-token"}),
        ("api-token of 5 bytes", lambda: (data / "api-token").write_bytes(b"short"), True,
         {"api-token"}),
        ("tls-cert.pem missing", lambda: (data / "tls-cert.pem").unlink(), True,
         {"tls-cert.pem", "tls-key.pem"}),
        ("tls-key.pem missing beside tls-cert.pem", lambda: (data / "tls-key.pem").unlink(), False,
         set()),
    ]
    problems = []
    for what, change, starts, made in cases:
        before = {name: (data / name).read_bytes() for name in files}
        change()
        relay = FreeRelay(exe, work, data=data)
        if not starts:
            try:
                status = relay.process.wait(WAIT_TIMEOUT)
            except subprocess.TimeoutExpired:
                status = interrupt(relay.process)
            if status != 1 or not re.search(r": FATAL: .*tls-key\.pem", relay.text()):
                problems.append(f"{what}: exit status {status}, not 1 with a FATAL line naming "
                                f"tls-key.pem:\n{fail_text(relay.text())}")
            continue
        if isinstance(up := relay.up(), str):
            problems.append(f"{what}: {up}")
            continue
        if problem := relay.stop():
            problems.append(f"{what}: {problem}")
        for name in files:
            now = (data / name).read_bytes()
            if (now != before[name]) != (name in made):
                problems.append(f"{what}: {name} was {'not ' if name in made else ''}made anew")
            mode = stat.S_IMODE((data / name).stat().st_mode)
            if mode != 0o600:
                problems.append(f"{what}: {name} has mode {mode:04o}, not 0600")
        token = (data / "api-token").read_bytes()
        if not re.fullmatch(rb"[0-9a-f]{64}", token):
            problems.append(f"{what}: the token is {token!r}, not 64 hex digits")
    return problems


def reload_kept(exe, work):
    """docs/api.md Rotating: a reload that cannot use a file keeps its old value and logs the two
    lines the document shows (its data directory aside), and counts it in
    vrx_relay_reload_failures_total."""
    fences, _ = parse_fences("docs/api.md", (ROOT / "docs/api.md").read_text(encoding="utf-8"))
    relay = FreeRelay(exe, work)
    if isinstance(up := relay.up(), str):
        return [up]
    good_token = (relay.data / "api-token").read_bytes()
    other = relay.dir / "other"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-384", "-nodes", "-subj", "/CN=other", "-keyout",
                    str(other) + "-key.pem", "-out", str(other) + "-cert.pem"],
                   check=True, capture_output=True)
    # (what the document's excerpt begins with, what makes the file unusable, the file label)
    cases = [("api: reload kept the API token:",
              lambda: (relay.data / "api-token").write_bytes(b"short"), "api_token"),
             ("api: reload kept the TLS certificate:",
              lambda: shutil.copy(str(other) + "-key.pem", relay.data / "tls-key.pem"),
              "tls_certificate")]
    problems = []
    for begins, spoil, label in cases:
        excerpt = next((f for f in fences if not f.lang and f.body.startswith(begins)), None)
        if excerpt is None:
            problems.append(f"docs/api.md: no log excerpt begins {begins!r} any more")
            continue
        (relay.data / "api-token").write_bytes(good_token)
        spoil()
        since = relay.output.stat().st_size
        relay.process.send_signal(signal.SIGHUP)
        run = Run(None, since=since, log_path=relay.output)
        if problem := Log(r"Reloaded: ")(run):
            problems.append(f"{excerpt.where}: {problem}")
            continue
        logged = [line.split(": ", 1)[1] for line in run.log().splitlines() if ": " in line]
        documented = excerpt.body.replace("/var/lib/vrx-relay", str(relay.data)).splitlines()
        if logged != documented:
            problems.append(f"{excerpt.where}: the relay logged {logged}, the document shows "
                            f"{documented}")
        token = good_token if label == "api_token" else (relay.data / "api-token").read_bytes()
        scrape = request(*up, "GET", "/api/v1/relay/metrics", token)[2].decode()
        if f'vrx_relay_reload_failures_total{{file="{label}"}} 1' not in scrape.splitlines():
            problems.append(f'vrx_relay_reload_failures_total{{file="{label}"}} is not 1')
    if problem := relay.stop():
        problems.append(problem)
    return problems


def unassignable_address(exe, work):
    """docs/api.md: an address the host does not have ends the start, with the line it quotes."""
    text = (ROOT / "docs/api.md").read_text(encoding="utf-8")
    quoted = re.search(r"`(FATAL: api: server error: listen tcp ([\d.]+:\d+): [^`]+)`", text)
    if not quoted:
        return ["docs/api.md quotes no 'FATAL: api: server error: listen tcp ...' line any more"]
    home = Path(tempfile.mkdtemp(dir=work))
    done = subprocess.run([exe, "--api-listen", quoted.group(2), "--mesh-listen", "127.0.0.1:0",
                           "--data-dir", str(home / "data")], env=environment(home, work),
                          capture_output=True, timeout=15)
    err = done.stderr.decode(errors="replace")
    problems = []
    if done.returncode != 1:
        problems.append(f"--api-listen {quoted.group(2)}: exit status {done.returncode}, not 1")
    if not re.search(rf": {re.escape(quoted.group(1))}$", err, re.M):
        problems.append(f"--api-listen {quoted.group(2)}: no line {quoted.group(1)!r}:\n"
                        f"{fail_text(err)}")
    return problems


def alpn(exe, work):
    """docs/api.md Connecting and docs/security.md's audit: HTTP/2 when the client offers h2 in
    the TLS handshake (ALPN), HTTP/1.1 when it offers only that, or nothing."""
    relay = FreeRelay(exe, work)
    if isinstance(up := relay.up(), str):
        return [up]
    problems = []
    for offered, chosen in ((["h2", "http/1.1"], "h2"), (["http/1.1", "h2"], "h2"),
                            (["http/1.1"], "http/1.1"), (None, None)):
        with socket.create_connection(up, timeout=5) as raw:
            with tls_context(offered).wrap_socket(raw) as tls:
                if tls.selected_alpn_protocol() != chosen:
                    problems.append(f"offered {offered}: the relay chose "
                                    f"{tls.selected_alpn_protocol()}, not {chosen}")
    if request(*up, "GET", "/health")[0] != 200:
        problems.append("without ALPN, HTTP/1.1 was not served")
    if problem := relay.stop():
        problems.append(problem)
    return problems


# Requests whose answers must be the same over HTTP/1.1 and HTTP/2: the method, the path, and
# curl's further options ({token} is the token, {big} a body over the 1 MiB limit).
TOKEN = ["-H", "Authorization: Bearer {token}"]
VIEWER = TOKEN + ["-H", "X-VRX-Role: viewer"]
PARITY = [
    ("GET", "/health", []), ("POST", "/health", []), ("GET", "/api/v1/relay/status", TOKEN),
    ("GET", "/api/v1/relay/nodes", TOKEN), ("GET", "/api/v1/relay/nodes/deadbeef", TOKEN),
    ("GET", "/api/v1/relay/nodes/xyz", TOKEN), ("GET", "/api/v1/relay/nodes/", TOKEN),
    ("GET", "/api/v1/relay/stats", []), ("GET", "/api/v1/relay/config", VIEWER),
    ("DELETE", "/api/v1/relay/nodes/a1b2c3d4", VIEWER), ("POST", "/api/v1/relay/stats", TOKEN),
    ("HEAD", "/api/v1/relay/status", TOKEN), ("GET", "/nowhere", TOKEN), ("GET", "//health", []),
    ("GET", "/ui", []), ("GET", "/ui/", []), ("HEAD", "/ui/", []),
    ("GET", "/api/v1/relay/segments", TOKEN), ("GET", "/api/v1/relay/metrics", TOKEN),
    # Refused before the pipeline, as breaking HTTP.
    ("POST", "/api/v1/relay/status", TOKEN + ["--data-binary", "@{big}"]),
    ("GET", "/health", ["-H", "Expect: something"]),
    ("OPTIONS", "", ["--request-target", "*"]),
]
MOMENTS = re.compile(rb'\d{4}-\d\d-\d\dT[\d:.]+(?:Z|[+-]\d\d:\d\d)|"uptime_seconds":\d+')


def parity(exe, work):
    """docs/api.md Connecting: "the same answers on both" protocols: status, fields and body of
    every kind of answer, refusals of broken requests among them (times aside, the scrape's
    figures aside, and HTTP/1.1's Connection field, which HTTP/2 has no place for)."""
    relay = FreeRelay(exe, work)
    if isinstance(up := relay.up(), str):
        return [up]
    values = {"token": (relay.data / "api-token").read_text(), "big": relay.dir / "big"}
    (relay.dir / "big").write_bytes(b"x" * (2 << 20))
    problems = []
    for method, path, options in PARITY:
        answers = []
        for protocol in ("--http1.1", "--http2"):
            command = ["curl", "-sk", protocol, "--path-as-is", "-D", "-",
                       f"https://{up[0]}:{up[1]}{path}"]
            command += ["-I", "-o", "/dev/null"] if method == "HEAD" else ["-X", method, "-o", "-"]
            command += [option.format(**values) for option in options]
            raw = subprocess.run(command, capture_output=True, timeout=10).stdout
            head, _, body = raw.partition(b"\r\n\r\n")
            lines = head.decode(errors="replace").split("\r\n")
            status = lines[0].split()[1] if len(lines[0].split()) > 1 else "no answer"
            fields = sorted(f"{name.lower()}:{value.strip()}" for name, _, value in
                            (line.partition(":") for line in lines[1:])
                            if name.lower() not in ("date", "connection"))
            if path.endswith("/metrics"):  # each scrape counts the one before: other figures
                body = b""
                fields = [f for f in fields if not f.startswith("content-length:")]
            answers.append((status, fields, MOMENTS.sub(b"T", body)))
        if answers[0] != answers[1] or answers[0][0] == "no answer":
            problems.append(f"{method} {path or '*'}: HTTP/1.1 answered {answers[0]!r}, HTTP/2 "
                            f"{answers[1]!r}")
    if problem := relay.stop():
        problems.append(problem)
    return problems


CLAIMS = [bad_options, missing_files, reload_kept, unassignable_address, alpn, parity]


# --------------------------------------------------------------------------------------------
# The namespace and the work directory

def enter_namespace():
    """Starts this test again as PID 1 of private network, mount and PID namespaces (and, for a
    user other than root, a user namespace in which it is root)."""
    env = dict(os.environ, **{NAMESPACE_FLAG: "1"})
    user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    os.execvpe("unshare", ["unshare", *user, "--net", "--mount", "--pid", "--fork", "--kill-child",
                           "--mount-proc", sys.executable, *sys.argv], env)


def prepare_host(work: Path, exe: str):
    """The host the examples take for granted, inside the namespaces."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for address in LOCAL_ADDRESSES:
        subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True)
    hosts = work / "hosts"
    hosts.write_text(Path("/etc/hosts").read_text() +
                     "".join(f"{address} {name}\n" for name, address in HOSTS.items()))
    subprocess.run(["mount", "--bind", str(hosts), "/etc/hosts"], check=True)
    for directory in PRIVATE_DIRECTORIES:
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", directory], check=True)
    for place in ("build", "bin"):
        (work / place).mkdir()
        (work / place / "vrx-relay").symlink_to(os.path.abspath(exe))


# --------------------------------------------------------------------------------------------
# Self-test: every kind of fault the checks are there for, planted, must be caught

def self_test(texts: dict[str, str], values, help_text: str, man: str, work: Path) -> int:
    status = 0
    _, found = inventory(texts, CASES)
    found += number_problems({**texts, MAN_PAGE: man}, values)
    found += option_problems(help_text, man, texts["README.md"])
    if found:
        print("FAIL: the documents as they are do not pass:", *found, sep="\n  ", file=sys.stderr)
        status = 1

    def planted(doc, old, new, count=1):
        if old not in texts[doc]:
            raise ValueError(f"the self-test meant to change {old!r} in {doc}, which lacks it")
        return {**texts, doc: texts[doc].replace(old, new, count)}

    api_marker = "<!-- example: api-status -->\n"
    kinds = [
        ("an unmarked ```sh example", lambda: inventory(planted(
            "README.md", "## Operate it\n", "```sh\ncurl -k https://127.0.0.1:8444/health\n```\n\n"
            "## Operate it\n"), CASES)[1], "README.md:"),
        ("an unmarked ```console example in a list item", lambda: inventory(planted(
            "docs/security.md", "## Sanitizers\n", "- try:\n\n  ```console\n  $ make abuse\n  ```"
            "\n\n## Sanitizers\n"), CASES)[1], "no marker"),
        ("an unmarked unlabelled fence of commands", lambda: inventory(planted(
            "docs/api.md", "## Errors\n", "```\nTOKEN=x\ncurl -k -H \"Authorization: Bearer "
            "$TOKEN\" https://127.0.0.1:8444/api/v1/relay/stats\n```\n\n## Errors\n"), CASES)[1],
         "no marker"),
        ("an unmarked ```bat example", lambda: inventory(planted(
            "docs/performance.md", "## Reproduce\n", "```bat\nvrx-relay.exe --help\n```\n\n"
            "## Reproduce\n"), CASES)[1], "```bat example with no marker"),
        ("an example whose marker went", lambda: inventory(planted(
            "docs/api.md", api_marker, ""), CASES)[1], "no example is marked 'api-status'"),
        ("a 'not run' without its reason", lambda: inventory(planted(
            "docs/api.md", api_marker, "<!-- example: not run -->\n"), CASES)[1],
         "needs its reason"),
        ("a marker naming no case", lambda: inventory(planted(
            "docs/api.md", api_marker, "<!-- example: api-state -->\n"), CASES)[1],
         "names no case"),
        ("a marker used twice", lambda: inventory(planted(
            "docs/api.md", "<!-- example: api-stats -->\n", api_marker), CASES)[1],
         "is used before"),
        ("a marker before no fence", lambda: inventory(planted(
            "docs/api.md", "## Errors\n", "## Errors\n\n<!-- example: not run (x) -->\n\nText.\n"),
            CASES)[1], "a marker with no fence after it"),
        ("a marker on a ```json answer", lambda: inventory(planted(
            "docs/api.md", "```json\n{\"status\":\"healthy\"",
            "<!-- example: not run (x) -->\n```json\n{\"status\":\"healthy\""), CASES)[1],
         "not a shell example"),
        ("a silence of 40 seconds in the README", lambda: number_problems(planted(
            "README.md", "stay silent for 45 seconds", "stay silent for 40 seconds"), values),
         "states 40 seconds"),
        ("a handshake read of 512 bytes in security.md", lambda: number_problems(planted(
            "docs/security.md", "at most 256 bytes within", "at most 512 bytes within"), values),
         "states 512"),
        ("a body limit of 2 MiB", lambda: number_problems(planted(
            "docs/api.md", "body over 1 MiB", "body over 2 MiB"), values), "states 2 MiB"),
        ("a reworded sentence NUMBERS no longer finds", lambda: number_problems(planted(
            "README.md", "after 10 seconds, when it cuts", "after a while, when it cuts"), values),
         "no sentence matches"),
        ("a man page without --no-ui", lambda: option_problems(
            help_text, man.replace("\\-\\-no\\-ui", "\\-\\-no\\-page"),
            texts["README.md"]), "no --no-ui"),
        ("a README without --mesh-io", lambda: option_problems(
            help_text, man, texts["README.md"].replace("--mesh-io", "--mesh-engine")),
         "README.md: no --mesh-io"),
        ("a man page naming an option the relay lacks", lambda: option_problems(
            help_text, man.replace(".SH FILES", ".TP\n.B \\-\\-daemon\nFork.\n.SH FILES"),
            texts["README.md"]), "--daemon"),
        ("a document naming a family the scrape lacks", lambda: family_problems(
            {"docs/x.md": "vrx_relay_up and vrx_relay_latency_seconds_bucket and vrx_relay_gone"},
            "# HELP vrx_relay_up Up.\n# TYPE vrx_relay_up gauge\nvrx_relay_up 1\n"
            "# HELP vrx_relay_latency_seconds L.\n# TYPE vrx_relay_latency_seconds histogram\n",
            "docs/x.md"), "vrx_relay_gone"),
        ("a family with its # TYPE but no # HELP", lambda: family_problems(
            {"docs/x.md": "vrx_relay_up vrx_relay_down"},
            "# HELP vrx_relay_down D.\n# TYPE vrx_relay_down gauge\n"
            "# TYPE vrx_relay_up gauge\nvrx_relay_up 1\n", "docs/x.md"), "names vrx_relay_up"),
        ("a scraped family left undocumented", lambda: family_problems(
            {"docs/x.md": "vrx_relay_up"}, "# HELP vrx_relay_up U.\n# TYPE vrx_relay_up gauge\n"
            "# HELP vrx_relay_new N.\n# TYPE vrx_relay_new gauge\n", "docs/x.md"),
         "vrx_relay_new is not documented"),
        ("a document naming a label value the scrape lacks", lambda: family_problems(
            {"docs/x.md": '`vrx_relay_up` `api` vrx_relay_up{listener="dns"}'},
            '# HELP vrx_relay_up U.\n# TYPE vrx_relay_up gauge\nvrx_relay_up{listener="api"} 0\n',
            "docs/x.md"), 'listener="dns"'),
        ("a scraped label value left undocumented", lambda: family_problems(
            {"docs/x.md": "`vrx_relay_up` `api`"},
            '# HELP vrx_relay_up U.\n# TYPE vrx_relay_up gauge\nvrx_relay_up{listener="api"} 0\n'
            'vrx_relay_up{listener="mesh"} 0\n', "docs/x.md"), "listener `mesh`"),
        ("a histogram bucket the document lacks", lambda: bucket_problems(
            "with the buckets 1 ms, 5 ms and 1 s. A request",
            "".join(f'vrx_relay_api_request_duration_seconds_bucket{{route="/",le="{le}"}} 0\n'
                    for le in ("0.001", "0.005", "0.5", "1", "+Inf"))), "the scrape has"),
        ("an answer with a member renamed", lambda: compare(
            {"a": 1, "b": {"c": "x"}}, {"a": 1, "b": {"d": "x"}}), "members"),
        ("an answer with a value changed", lambda: compare({"total": 4}, {"total": 3}), "total"),
        ("an answer whose varying time has another form", lambda: compare(
            {"t": "2026-12-16T16:58:18Z"}, {"t": "2026-12-16T17:58:18+01:00"}, frozenset({"t"})),
         "form"),
        ("an unordered list with a node missing", lambda: compare(
            {"nodes": [{"id": "a"}, {"id": "b"}]}, {"nodes": [{"id": "a"}]},
            unordered={"nodes": "id"}), "nodes"),
    ]
    for what, check, named in kinds:
        try:
            problems = check()
        except ValueError as error:
            problems = [f"could not plant: {error}"]
        caught = [p for p in problems if named in p]
        if caught:
            print(f"caught: {what}: {caught[0].splitlines()[0]}")
        else:
            print(f"FAIL: not caught: {what} (nothing names {named!r}; got {problems or 'none'})",
                  file=sys.stderr)
            status = 1

    # The runner itself: an example that fails, one that fails inside a pipe, one that hangs.
    session = Session("self-test.md", work)
    for what, text, case, named in (
            ("a command that fails", "true\nfalse\necho after\n", {}, "status 1"),
            ("a failure inside a pipe", "false | cat\n", {}, "status 1"),
            ("an example that never ends", "sleep 30\n", {}, "did not end"),
            ("a line to run until Ctrl+C that the example lacks", "sleep 30\n",
             {"until_ctrl_c": r"nc .*\n"}, "0 lines match until_ctrl_c")):
        problems = run_case(session, "planted",
                            Case("self-test.md", relay=False, timeout=1, **case), None, text,
                            "self-test.md:1")
        if any(named in p for p in problems):
            print(f"caught: {what}")
        else:
            print(f"FAIL: not caught: {what} (got {problems or 'none'})", file=sys.stderr)
            status = 1
    # Variables and the working directory go from one example to the next, and no further.
    problems = run_case(session, "planted", Case("self-test.md", relay=False), None,
                        "TOKEN=abc\ncd /tmp\n", "self-test.md:2")
    kept = subprocess.run(["bash", "-c", f". {session.state}; printf '%s %s' \"$TOKEN\" \"$PWD\""],
                          capture_output=True, text=True).stdout
    if problems or kept != "abc /tmp":
        print(f"FAIL: the next example would not see TOKEN and the directory: {kept!r} "
              f"{problems}", file=sys.stderr)
        status = 1
    else:
        print("kept: TOKEN and the working directory, for the next example")
    if status == 0:
        print("every planted fault was caught")
    return status


# --------------------------------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--relay", required=True, help="the vrx-relay executable under test")
    parser.add_argument("--defaults", required=True, help="the settings_defaults executable")
    parser.add_argument("--document", action="append", help="run the examples of these only")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    args.relay = os.path.abspath(args.relay)
    started = time.monotonic()
    sys.stdout.reconfigure(line_buffering=True)  # in order with the failures on standard error

    texts = {doc: (ROOT / doc).read_text(encoding="utf-8") for doc in DOCUMENTS}
    man = (ROOT / MAN_PAGE).read_text(encoding="utf-8")
    values = read_defaults(args.defaults)
    help_text = subprocess.run([args.relay, "--help"], capture_output=True, text=True,
                               timeout=10).stdout
    if args.self_test:
        with tempfile.TemporaryDirectory() as work:
            return self_test(texts, values, help_text, man, Path(work))
    if os.environ.get(NAMESPACE_FLAG) != "1":
        enter_namespace()

    global FOUND
    FOUND, problems = inventory(texts, CASES)
    marked = sum(1 for doc, text in texts.items() for fence in parse_fences(doc, text)[0]
                 if fence.marker and NOT_RUN.fullmatch(fence.marker))
    problems += number_problems({**texts, MAN_PAGE: man}, values)
    problems += option_problems(help_text, man, texts["README.md"])
    for problem in problems:
        print(f"FAIL: {problem}", file=sys.stderr, flush=True)

    ran = 0
    with tempfile.TemporaryDirectory(prefix="vrx-docs-") as directory:
        work = Path(directory)
        prepare_host(work, args.relay)
        for doc in args.document or DOCUMENTS:
            found, count = run_document(doc, work, texts)
            ran += count
            for problem in found:
                print(f"FAIL: {problem}", file=sys.stderr, flush=True)
            problems += found
        if not args.document:
            for claim in CLAIMS:
                begun = time.monotonic()
                found = claim(args.relay, work)
                what = " ".join(claim.__doc__.split("\n\n")[0].split())
                print(f"{'FAIL' if found else 'ok  '} claim {claim.__name__}: {what} "
                      f"({time.monotonic() - begun:.1f} s)", flush=True)
                for problem in found:
                    print(f"FAIL: claim {claim.__name__}: {problem}", file=sys.stderr, flush=True)
                problems += found
    print(f"{ran} examples run, {marked} marked not run, {len(NUMBERS)} stated numbers held to the "
          f"code, {len(CLAIMS)} claims; {len(problems)} problems; "
          f"{time.monotonic() - started:.1f} s")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
