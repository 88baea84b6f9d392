#!/usr/bin/env bash
# The Windows relay runs no destructor of a thread_local object as a thread ends: mingw-w64's
# runtime may free a thread's storage before it runs them, and such a destructor then reads freed
# memory. Under wine that shows as a rare crash at a thread's or the process's end, long after
# the code that caused it. g++ registers those destructors through __cxa_thread_atexit, so the
# relay's link map shows whether any object of it has one, and which object pulled it in.
# Usage: thread_exit_test.sh MAP                 checks the relay's link map
#        thread_exit_test.sh --self-test CXX     links, with the cross compiler CXX, one program
#                                                whose thread_local has a destructor and one whose
#                                                has none: the first must be caught, the second pass
set -euo pipefail

# Fails when the image that the map at $1 describes holds __cxa_thread_atexit, naming the object
# that needed it.
check() {
  local map=$1
  if [[ ! -s $map ]]; then
    echo "FAIL: no link map at $map" >&2
    return 1
  fi
  # The memory map lists every symbol placed in the image as "  0x<address>  <name>".
  if ! grep -qE '^[[:space:]]+0x[0-9a-f]+[[:space:]]+__cxa_thread_atexit$' "$map"; then
    return 0
  fi
  echo "FAIL: a thread_local object with a destructor is linked into $(basename "$map" .map)" >&2
  # The archive section names the object whose reference pulled the runtime's member in.
  grep -E '\(__cxa_thread_atexit\)$' "$map" | sed -E 's/^[[:space:]]+/  needed by /' >&2 || true
  return 1
}

if [[ ${1:-} == --self-test ]]; then
  cxx=${2:?usage: thread_exit_test.sh --self-test CXX}
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cat >"$work/with.cpp" <<'EOF'
#include <string>
std::string& text() { thread_local std::string s(100, 'x'); return s; }
int main() { return static_cast<int>(text().size()) - 100; }
EOF
  cat >"$work/without.cpp" <<'EOF'
#include <array>
std::array<char, 100>& text() { thread_local std::array<char, 100> s{}; return s; }
int main() { return text()[0]; }
EOF
  status=0
  for name in with without; do
    "$cxx" -std=c++2b -O2 -c -o "$work/$name.o" "$work/$name.cpp"
    "$cxx" -static -o "$work/$name.exe" "$work/$name.o" "-Wl,-Map=$work/$name.map"
  done
  if check "$work/with.map" 2>"$work/with.err"; then
    echo "FAIL: a thread_local std::string went unnoticed" >&2
    status=1
  elif ! grep -q 'needed by .*/with\.o' "$work/with.err"; then
    echo "FAIL: the report does not name the object that needed it:" >&2
    cat "$work/with.err" >&2
    status=1
  fi
  check "$work/without.map" || { echo "FAIL: a thread_local array was taken for one" >&2; status=1; }
  [[ $status -eq 0 ]] && echo "self-test: a destructor caught and named, an array passed"
  exit $status
fi

check "${1:?usage: thread_exit_test.sh MAP}"
echo "no thread_local destructor in $(basename "$1" .map)"
