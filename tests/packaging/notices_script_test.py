#!/usr/bin/python3
"""scripts/third-party-notices on the Linux entries of packaging/third-party.txt: what it writes
(every listed package with its installed version, every copyright file in full, a text that
several packages share once, a component over several lines as one, the same bytes twice) and
how it refuses: a missing copyright file, a package that is not installed, a malformed or
repeated entry, a binary with no entries, a Windows build that was never configured. A refusal
writes nothing, and leaves an earlier file as it was.

Usage: notices_script_test.py
"""

import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "third-party-notices"
MANIFEST = ROOT / "packaging" / "third-party.txt"
ENCODING = {"encoding": "utf-8", "errors": "surrogateescape"}


def linux_packages() -> list[str]:
    packages = []
    for line in MANIFEST.read_text(encoding="utf-8").splitlines():
        fields = [field.strip() for field in line.split("|")]
        if len(fields) == 3 and fields[0] == "linux":
            packages += fields[2].split()
    return packages


def version(package: str) -> str:
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True,
                          text=True, check=True).stdout


def notices(work: Path, manifest: Path, doc_dir: Path, binary: str = "linux",
            build_dir: Path | None = None) -> tuple[int, str, Path]:
    output = work / "out" / "THIRD-PARTY-NOTICES.txt"
    command = [str(SCRIPT), "--manifest", str(manifest), "--doc-dir", str(doc_dir), binary,
               str(output)]
    if build_dir:
        command[1:1] = ["--build-dir", str(build_dir)]
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    return result.returncode, result.stderr, output


def main() -> int:
    failures = []

    def expect(condition: bool, what: str) -> None:
        if not condition:
            failures.append(what)

    packages = linux_packages()
    expect(len(packages) >= 5, f"only {len(packages)} Linux packages in {MANIFEST}")
    with tempfile.TemporaryDirectory() as temporary:
        work = Path(temporary)
        # The packages' copyright files as a folder of its own, so that one can go missing.
        docs = work / "doc"
        for package in packages:
            (docs / package).mkdir(parents=True)
            shutil.copyfile(Path("/usr/share/doc") / package / "copyright",
                            docs / package / "copyright")

        status, stderr, output = notices(work, MANIFEST, docs)
        expect(status == 0, f"the manifest as it is: exit {status}: {stderr}")
        text = output.read_text(**ENCODING) if output.is_file() else ""
        first = output.read_bytes() if output.is_file() else b""
        for package in packages:
            expect(f"{package} {version(package)}" in text,
                   f"{package} {version(package)} is not named in the notices")
            copyright = (docs / package / "copyright").read_text(**ENCODING).rstrip("\n")
            expect(copyright in text, f"the copyright file of {package} is not in full")
        # libboost1.81-dev, libboost-json1.81.0 and libboost-url1.81.0 share one long file.
        boost = (docs / "libboost1.81-dev" / "copyright").read_text(**ENCODING).rstrip("\n")
        expect(text.count(boost) == 1, f"Boost's copyright file is there {text.count(boost)} "
               f"times, not once")
        # Its entries take two lines of the manifest and make one component.
        listed = re.findall(r"^  \d+\. Boost.*$", text, re.MULTILINE)
        expect(len(listed) == 1 and all(p in listed[0] for p in ("libboost1.81-dev",
                                                                   "libboost-url1.81.0")),
               f"Boost is not one component of all its packages: {listed}")
        status, stderr, output = notices(work, MANIFEST, docs)
        expect(status == 0 and output.read_bytes() == first,
               "a second run does not give the same bytes")

        def manifest_with(*lines: str) -> Path:
            path = work / f"manifest-{len(list(work.glob('manifest-*')))}.txt"
            path.write_text("\n".join(lines) + "\n", encoding="utf-8")
            return path

        good = MANIFEST.read_text(encoding="utf-8").rstrip("\n")
        no_cli11 = work / "doc-without-cli11"
        shutil.copytree(docs, no_cli11)
        (no_cli11 / "libcli11-dev" / "copyright").unlink()
        refusals = [
            # (what, manifest, doc dir, binary, build dir, what stderr must say)
            ("a missing copyright file", MANIFEST, no_cli11, "linux", None,
             "libcli11-dev/copyright is missing"),
            ("a package that is not installed", manifest_with(good, "linux | X | vrx-no-package"),
             docs, "linux", None, "vrx-no-package is not installed"),
            ("a line of two fields", manifest_with(good, "linux | libfoo"), docs, "linux", None,
             "expected 'BINARY | COMPONENT | SOURCES'"),
            ("an unknown binary", manifest_with(good, "macos | X | libc6"), docs, "linux", None,
             "unknown binary 'macos'"),
            ("a package listed twice", manifest_with(good, "linux | C again | libc6"), docs,
             "linux", None, "libc6 already listed for linux"),
            ("no entry for the binary",
             manifest_with("windows | CLI11 | libcli11-dev"), docs, "linux", None,
             "lists nothing for linux"),
            ("a Windows build never configured", manifest_with("windows | OpenSSL | mingw:openssl"),
             docs, "windows", work / "no-build", "names no OPENSSL_ROOT_DIR"),
        ]
        for what, manifest, doc_dir, binary, build_dir, says in refusals:
            # An earlier file must survive a refusal, and no half-written one appear.
            output.parent.mkdir(parents=True, exist_ok=True)
            output.write_bytes(b"earlier\n")
            status, stderr, output = notices(work, manifest, doc_dir, binary, build_dir)
            expect(status == 1, f"{what}: exit {status}, not 1")
            expect(says in stderr, f"{what}: stderr does not say {says!r}: {stderr!r}")
            expect(output.read_bytes() == b"earlier\n", f"{what}: the earlier file was changed")
            expect(sorted(p.name for p in output.parent.iterdir()) == [output.name],
                   f"{what}: a partial file was left in {output.parent}")

    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if not failures:
        print(f"the notices of {len(packages)} packages, and {len(refusals)} refusals, as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
