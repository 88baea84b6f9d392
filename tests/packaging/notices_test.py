#!/usr/bin/python3
"""Fails when a released binary of the relay holds third-party code that its notices leave out.

The evidence is the binary as it was linked, never the manifest: the shared libraries the Linux
executable needs (readelf) or the DLLs the Windows one imports (objdump), every archive member and
object file in the linker's map (vrx-relay.map, which the link of vrx-relay writes), and every
header that the relay's own objects included (ninja's dependency log). Each file outside the
source and build trees is traced to its origin: a Debian package (dpkg-query -S), or a static
library that scripts/NAME-mingw built into its cache (mingw:NAME). Every origin must have an entry
for the binary in packaging/third-party.txt, every entry there must be an origin, and the notices
that scripts/third-party-notices writes must hold each origin's copyright file in full.

Usage: notices_test.py linux|portable|windows --build-dir DIR [--exe FILE] [--map FILE] [--self-test]
  --self-test  plants, one at a time, a library, archive, object or header of an unlisted
               package, a DLL that is not Windows', a manifest without one of its entries or
               with a stale one, and notices without one copyright text, into what the real
               binary gives, and fails unless each is caught and the unchanged binary passes.
"""

import argparse
import dataclasses
import functools
import importlib.machinery
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MANIFEST = ROOT / "packaging" / "third-party.txt"
NOTICES_SCRIPT = ROOT / "scripts" / "third-party-notices"
ENCODING = {"encoding": "utf-8", "errors": "surrogateescape"}

# What Windows itself provides. A DLL that the .exe imports must be one of these: anything else
# would have to ship beside it. The import libraries of these DLLs are the operating system's
# interface, not code of a third party, so they need no entry. msvcrt.dll is Windows' too, but
# mingw-w64's libmsvcrt.a carries code of its own besides the imports: it counts as mingw-w64's.
WINDOWS_DLLS = {
    "advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll", "mswsock.dll",
    "shell32.dll", "user32.dll", "ws2_32.dll",
}
WINDOWS_IMPORT_LIBRARIES = {f"lib{dll.removesuffix('.dll')}.a" for dll in WINDOWS_DLLS} - {
    "libmsvcrt.a"}
MINGW_IMPORT_DIR = "/usr/x86_64-w64-mingw32/lib"

ARCHIVE_MEMBER = re.compile(r"(?:^|(?<=\s))([^\s()]+\.a)\(([^()\s]+)\)", re.MULTILINE)
LOADED = re.compile(r"^LOAD (\S+)$", re.MULTILINE)
SHARED = re.compile(r"\.so(\.\d+)*$")
MINGW_BUILD = re.compile(r"^(.*/([^/]+?)-mingw64(?:-[^/]*)?)/")


def load_notices_script():
    """scripts/third-party-notices as a module: the check reads the manifest as the script does."""
    loader = importlib.machinery.SourceFileLoader("third_party_notices", str(NOTICES_SCRIPT))
    found = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


notices = load_notices_script()


class Failure(Exception):
    pass


def run(*command: str, cwd: Path | None = None) -> str:
    try:
        result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, check=False)
    except FileNotFoundError as error:
        raise Failure(f"{command[0]} is not installed: {error}") from error
    if result.returncode != 0:
        raise Failure(f"{' '.join(command)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


@dataclasses.dataclass
class Evidence:
    """What the linked binary shows, as the tools print it, so that a self-test can add to it."""
    binary: str
    build_dir: Path
    imports: str  # readelf -d (Linux) or objdump -p (Windows) of the executable
    link_map: str
    deps: str  # ninja -t deps of the objects linked into the relay

    def own(self, path: str) -> bool:
        return any(path == str(tree) or path.startswith(f"{tree}/")
                   for tree in (ROOT, self.build_dir.resolve()))

    def real(self, path: str) -> str:
        return os.path.realpath(self.build_dir / path)


def gather(binary: str, build_dir: Path, exe: Path, link_map: Path, ninja: str) -> Evidence:
    for path, what in ((exe, "executable"), (link_map, "link map")):
        if not path.is_file():
            raise Failure(f"no {what} at {path}: build the target vrx-relay first")
    imports = (run("readelf", "-d", "--wide", str(exe)) if binary != "windows"
               else run("x86_64-w64-mingw32-objdump", "-p", str(exe)))
    evidence = Evidence(binary, build_dir, imports, link_map.read_text(**ENCODING), "")
    objects = own_objects(evidence, ninja)
    if not objects:
        raise Failure(f"{link_map} names no object of the relay: is it the map of vrx-relay?")
    evidence.deps = run(ninja, "-C", str(build_dir), "-t", "deps", *objects)
    return evidence


def linked(evidence: Evidence) -> list[tuple[str, str]]:
    """(file, how it came in) for every archive member and object file in the link map."""
    found = {}
    for archive, member in ARCHIVE_MEMBER.findall(evidence.link_map):
        found.setdefault(archive, f"archive member {Path(archive).name}({member})")
    for path in LOADED.findall(evidence.link_map):
        if not path.endswith(".a") and not SHARED.search(path):
            found.setdefault(path, f"object {Path(path).name}")
    return sorted(found.items())


def own_objects(evidence: Evidence, ninja: str) -> list[str]:
    """The relay's own object files in the link, as ninja names them (relative to the build)."""
    members: dict[str, set[str]] = {}
    objects = set()
    for archive, member in ARCHIVE_MEMBER.findall(evidence.link_map):
        if evidence.own(evidence.real(archive)):
            members.setdefault(archive, set()).add(member)
    for path in LOADED.findall(evidence.link_map):
        real = evidence.real(path)
        if not path.endswith(".a") and not SHARED.search(path) and evidence.own(real):
            objects.add(os.path.relpath(real, evidence.build_dir.resolve()))
    for archive, names in sorted(members.items()):
        relative = os.path.relpath(evidence.real(archive), evidence.build_dir.resolve())
        query = run(ninja, "-C", str(evidence.build_dir), "-t", "query", relative)
        inputs = []
        section = None
        for line in query.splitlines():
            if line.strip() in ("input:", "outputs:") or line.strip().startswith("input:"):
                section = line.strip().split(":")[0]
            elif section == "input" and line.startswith("    "):
                inputs.append(line.strip())
        for name in sorted(names):
            matches = [path for path in inputs if Path(path).name == name]
            if not matches:
                raise Failure(f"ninja knows no input of {relative} named {name}")
            objects.update(matches)
    return sorted(objects)


def headers(evidence: Evidence) -> list[tuple[str, str]]:
    """(header, the object that included it) for every file in the objects' dependency lists."""
    found = {}
    target = None
    for line in evidence.deps.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            target, _, status = line.partition(":")
            if "deps not found" in status:
                raise Failure(f"ninja has no header list for {target}: build vrx-relay again")
            continue
        found.setdefault(line.strip(), f"header of {Path(target or '?').name}")
    return sorted(found.items())


def imported_libraries(evidence: Evidence, failures: list[str]) -> list[tuple[str, str]]:
    """(file, how it came in) for the shared libraries (Linux) the executable needs; on Windows,
    a failure for each imported DLL that Windows does not provide."""
    if evidence.binary == "windows":
        for dll in re.findall(r"DLL Name: (\S+)", evidence.imports):
            if dll.lower() not in WINDOWS_DLLS:
                failures.append(f"vrx-relay.exe imports {dll}, which is not part of Windows: link "
                                f"it statically and give it an entry, or name it in WINDOWS_DLLS "
                                f"if Windows provides it")
        return []
    found = []
    for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", evidence.imports):
        path = ldconfig_paths().get(name)
        if path is None:
            failures.append(f"the executable needs {name}, which ldconfig -p does not find")
        else:
            found.append((path, f"shared library {name}"))
    return found


@functools.cache
def ldconfig_paths() -> dict[str, str]:
    paths = {}
    for line in run("ldconfig", "-p").splitlines():
        match = re.match(r"\s+(\S+) \(([^)]*)\) => (\S+)$", line)
        if match and "x86-64" in match.group(2):
            paths.setdefault(match.group(1), match.group(3))
    return paths


_owners: dict[str, str | None] = {}


def dpkg_owners(paths: list[str]) -> dict[str, str | None]:
    """The package that owns each path (None for none), trying the forms of it that merged /usr
    makes equal. One dpkg-query for all the paths not asked about before."""
    candidates = {}
    for path in paths:
        if path in _owners:
            continue
        forms = [path]
        for top in ("/bin/", "/sbin/", "/lib/", "/lib64/"):
            if path.startswith("/usr" + top):
                forms.append(path.removeprefix("/usr"))
            elif path.startswith(top):
                forms.append("/usr" + path)
        candidates[path] = forms
    wanted = sorted({form for forms in candidates.values() for form in forms})
    owner = {}
    if wanted:
        # Exit status 1 only says that some path has no owner, which the caller reports.
        result = subprocess.run(["dpkg-query", "-S", *wanted], capture_output=True, text=True,
                                check=False)
        for line in result.stdout.splitlines():
            if line.startswith("diversion "):
                continue
            packages, sep, path = line.partition(": ")
            if sep:
                owner[path] = sorted(p.split(":")[0] for p in packages.split(", "))[0]
    for path, forms in candidates.items():
        _owners[path] = next((owner[form] for form in forms if form in owner), None)
    return {path: _owners[path] for path in paths}


@dataclasses.dataclass
class Origin:
    copyright: Path
    files: list[str] = dataclasses.field(default_factory=list)  # how it showed, first few


def origins(evidence: Evidence, failures: list[str]) -> dict[str, Origin]:
    """Every third-party origin in the binary (a Debian package or mingw:NAME, for a library that
    scripts/NAME-mingw built) with the files that showed it; failures for files of no origin."""
    files = imported_libraries(evidence, failures) + linked(evidence) + headers(evidence)
    found: dict[str, Origin] = {}
    debian: dict[str, list[str]] = {}
    for path, how in files:
        real = evidence.real(path)
        if evidence.own(real):
            continue
        if (evidence.binary == "windows" and Path(real).name in WINDOWS_IMPORT_LIBRARIES
                and str(Path(real).parent) == MINGW_IMPORT_DIR):
            continue
        build = MINGW_BUILD.match(real)
        if build and not real.startswith("/usr/"):
            name = build.group(2)
            found.setdefault(f"mingw:{name}", Origin(
                Path(build.group(1)) / "share" / "doc" / name / "copyright")).files.append(
                    f"{how} ({real})")
        else:
            debian.setdefault(real, []).append(how)
    owners = dpkg_owners(sorted(debian))
    for real, hows in sorted(debian.items()):
        package = owners[real]
        if package is None:
            failures.append(f"no Debian package owns {real} ({hows[0]}): the relay must take "
                            f"third-party code from Debian packages")
        else:
            found.setdefault(package, Origin(Path("/usr/share/doc") / package / "copyright")
                             ).files.extend(f"{how} ({real})" for how in hows)
    return found


@functools.cache
def notices_of(binary: str, build_dir: Path, manifest: Path, _content: str) -> tuple[str, str]:
    """(the notices scripts/third-party-notices writes, its errors), once per manifest content."""
    with tempfile.TemporaryDirectory() as work:
        output = Path(work) / "THIRD-PARTY-NOTICES.txt"
        result = subprocess.run(
            [str(NOTICES_SCRIPT), "--manifest", str(manifest), "--build-dir", str(build_dir),
             binary, str(output)], capture_output=True, text=True, check=False)
        if result.returncode != 0:
            return "", result.stderr.strip() or f"exit status {result.returncode}"
        return output.read_text(**ENCODING), ""


def check(evidence: Evidence, manifest: Path, edit_notices=None) -> tuple[list[str], dict]:
    """The failures for the binary against the manifest, and the origins found."""
    failures: list[str] = []
    found = origins(evidence, failures)
    try:
        components = notices.read_manifest(manifest)
    except notices.Failure as failure:
        return failures + [str(failure)], found
    listed = {source for c in components if c.binary == evidence.binary for source in c.sources}
    for origin in sorted(set(found) - listed):
        failures.append(f"{origin} is in the {evidence.binary} binary ({found[origin].files[0]}) "
                        f"but has no entry for {evidence.binary} in {manifest}")
    for origin in sorted(listed - set(found)):
        failures.append(f"{manifest} lists {origin} for {evidence.binary}, which is not in the "
                        f"binary: remove the entry")
    text, error = notices_of(evidence.binary, evidence.build_dir, manifest,
                             manifest.read_text(encoding="utf-8"))
    if error:
        return failures + [f"third-party-notices failed: {error}"], found
    if edit_notices:
        text = edit_notices(text)
    for origin in sorted(set(found) & listed):
        copyright = found[origin].copyright
        if not copyright.is_file():
            failures.append(f"{copyright}, the copyright file of {origin}, is missing")
        elif copyright.read_text(**ENCODING).rstrip("\n") not in text:
            failures.append(f"the notices for {evidence.binary} lack the copyright file of "
                            f"{origin} in full")
    return failures, found


# --- self-test -----------------------------------------------------------------------------------

def planted(evidence: Evidence, **additions: str) -> Evidence:
    return dataclasses.replace(evidence, **{
        field: getattr(evidence, field) + "\n" + text + "\n" for field, text in additions.items()})


def manifest_edited(manifest: Path, work: Path, drop: tuple[str, str] | None = None,
                    add: str = "") -> Path:
    """A copy of the manifest without the entry of drop (binary, source), or with the line add."""
    original = manifest.read_text(encoding="utf-8").splitlines()

    def dropped(line: str) -> bool:
        fields = [field.strip() for field in line.split("|")]
        return (drop is not None and len(fields) == 3 and fields[0] == drop[0]
                and drop[1] in fields[2].split())
    lines = [line for line in original if not dropped(line)]
    if drop and len(lines) == len(original):
        raise Failure(f"the self-test meant to drop the entry of {drop[1]} for {drop[0]} from "
                      f"{manifest}, which has none")
    path = work / f"manifest-{len(list(work.iterdir()))}.txt"
    path.write_text("\n".join(lines + ([add] if add else [])) + "\n", encoding="utf-8")
    return path


def without_copyright(origin_path: str):
    """Notices with the copyright file at origin_path cut out."""
    text = Path(origin_path).read_text(**ENCODING).rstrip("\n")

    def edit(notices_text: str) -> str:
        if text not in notices_text:
            raise Failure(f"{origin_path} is not in the notices to begin with")
        return notices_text.replace(text, "")
    return edit


def cases(binary: str, manifest: Path, work: Path, build_dir: Path):
    """(what is planted, evidence additions, manifest, notices edit, what the failure must name)."""
    if binary == "linux":
        needed = " 0x0000000000000001 (NEEDED)             Shared library: [{}]"
        return [
            ("a shared library of an unlisted package", {"imports": needed.format("libz.so.1")},
             manifest, None, "zlib1g"),
            ("a shared library nothing provides",
             {"imports": needed.format("libvrx-absent.so.9")}, manifest, None,
             "libvrx-absent.so.9"),
            ("a static archive of an unlisted package",
             {"link_map": "/usr/lib/x86_64-linux-gnu/libgtest.a(gtest-all.cc.o)\n"
                          "                              main.cpp.o (testing::Test::Run())"},
             manifest, None, "libgtest-dev"),
            ("an object file no package owns", {"link_map": "LOAD /opt/vendor/lib/crt0.o"},
             manifest, None, "/opt/vendor/lib/crt0.o"),
            ("a header of an unlisted package", {"deps": "    /usr/include/gtest/gtest.h"},
             manifest, None, "libgtest-dev"),
            ("a manifest without liburing", {},
             manifest_edited(manifest, work, drop=("linux", "liburing2")), None, "liburing2"),
            ("a manifest with a package the binary lacks", {},
             manifest_edited(manifest, work, add="linux | zlib | zlib1g"), None, "zlib1g"),
            ("notices without CLI11's copyright file", {}, manifest,
             without_copyright("/usr/share/doc/libcli11-dev/copyright"), "libcli11-dev"),
        ]
    openssl_root = notices.cmake_cache_value(build_dir, "OPENSSL_ROOT_DIR")
    if not openssl_root:
        raise Failure(f"{build_dir}/CMakeCache.txt names no OPENSSL_ROOT_DIR")
    return [
        ("a DLL that is not Windows'", {"imports": "\tDLL Name: libstdc++-6.dll"}, manifest, None,
         "libstdc++-6.dll"),
        ("an archive built into the cache without an entry",
         {"link_map": f"{Path(openssl_root).parent}/zlib-mingw64/lib/libz.a(deflate.c.obj)"},
         manifest, None, "mingw:zlib"),
        ("an archive of a package without an entry",
         {"link_map": "/usr/lib/x86_64-linux-gnu/libgtest.a(gtest-all.cc.o)"}, manifest, None,
         "libgtest-dev"),
        ("an archive named as Windows' kernel32 import library, built into the cache",
         {"link_map": f"{Path(openssl_root).parent}/shim-mingw64/lib/libkernel32.a(shim.o)"},
         manifest, None, "mingw:shim"),
        ("the host's nghttp2 headers instead of the Windows build's",
         {"deps": "    /usr/include/nghttp2/nghttp2.h"}, manifest, None, "libnghttp2-dev"),
        ("a manifest without the Windows nghttp2", {},
         manifest_edited(manifest, work, drop=("windows", "mingw:nghttp2")), None,
         "mingw:nghttp2"),
        ("a manifest with a package the binary lacks", {},
         manifest_edited(manifest, work, add="windows | zlib | zlib1g"), None, "zlib1g"),
        ("notices without OpenSSL's copyright file", {}, manifest,
         without_copyright(f"{openssl_root}/share/doc/openssl/copyright"), "mingw:openssl"),
    ]


def self_test(evidence: Evidence, manifest: Path) -> int:
    status = 0
    failures, _ = check(evidence, manifest)
    if failures:
        print("FAIL: the binary as built does not pass:", *failures, sep="\n  ", file=sys.stderr)
        status = 1
    with tempfile.TemporaryDirectory() as work:
        for what, additions, edited, edit_notices, named in cases(
                evidence.binary, manifest, Path(work), evidence.build_dir):
            try:
                failures, _ = check(planted(evidence, **additions), edited, edit_notices)
            except Failure as failure:
                failures = [str(failure)]
            caught = [f for f in failures if named in f]
            if caught:
                print(f"caught: {what}: {caught[0]}")
            else:
                print(f"FAIL: not caught: {what} (no failure names {named!r}; got "
                      f"{failures or 'none'})", file=sys.stderr)
                status = 1
    if status == 0:
        print("every planted fault was caught")
    return status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", choices=["linux", "portable", "windows"])
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--exe", type=Path, help="default: BUILD_DIR/vrx-relay[.exe]")
    parser.add_argument("--map", type=Path, help="default: BUILD_DIR/vrx-relay.map")
    parser.add_argument("--manifest", type=Path, default=MANIFEST)
    parser.add_argument("--ninja", default="ninja")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    exe = args.exe or args.build_dir / ("vrx-relay" + (".exe" if args.binary == "windows" else ""))
    try:
        evidence = gather(args.binary, args.build_dir, exe,
                          args.map or args.build_dir / "vrx-relay.map", args.ninja)
        if args.self_test:
            return self_test(evidence, args.manifest)
        failures, found = check(evidence, args.manifest)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    for origin, what in sorted(found.items()):
        print(f"{origin}: {len(what.files)} files, e.g. {what.files[0]}")
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if not failures:
        print(f"every third-party package in the {args.binary} binary has its entry and its "
              f"copyright file in the notices")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
