#!/usr/bin/env bash
# Keeps the lowest folders layered one way: src/common builds on src/platform, never the reverse,
# and both speak the vocabulary of src/base (Error and Result), which includes nothing of src/.
# An include of src/common from src/platform would tie the operating-system layer back to what
# sits on it.
# Usage: include_layers_test.sh SRC_DIR         checks the tree
#        include_layers_test.sh --self-test SRC_DIR
#                                               shows on copies of the tree that each kind of
#                                               breach is caught and the tree as it is passes
set -euo pipefail


# Prints every breach of the rule in the tree at $1; fails when there is one.
check() {
  local src=$1 found=0 line
  for dir in base common platform; do
    # An empty match below must mean "no breach", not "wrong folder".
    if [[ -z $(find "$src/$dir" -name '*.h' -print -quit 2>/dev/null) ]]; then
      echo "FAIL: no headers under $src/$dir" >&2
      return 1
    fi
  done
  # Quoted or angled, with or without a leading path ("../common/log.h").
  while IFS= read -r line; do
    echo "FAIL: platform includes common: $line" >&2
    found=1
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]*/)?common/' \
             "$src/platform" || true)
  while IFS= read -r line; do
    echo "FAIL: base includes a header of src/: $line" >&2
    found=1
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src/base" || true)
  return $found
}

# A copy of the tree at $1 with the line $3 added to the file $2 under it; prints the copy's path.
planted() {
  local copy
  copy=$(mktemp -d)
  cp -r "$1/base" "$1/common" "$1/platform" "$copy/"
  printf '%s\n' "$3" >>"$copy/$2"
  echo "$copy"
}

if [[ ${1:-} == --self-test ]]; then
  src=${2:?usage: include_layers_test.sh --self-test SRC_DIR}
  work=()
  trap 'rm -rf "${work[@]}"' EXIT
  status=0
  check "$src" >/dev/null 2>&1 || { echo "FAIL: the tree itself does not pass" >&2; status=1; }
  breaches=(
    'platform/platform.cpp|#include "common/log.h"'
    'platform/files.h|#  include <common/task_group.h>'
    'platform/net.cpp|#include "../common/text.h"'
    'base/error.h|#include "platform/files.h"'
    'base/error.h|#include "common/text.h"'
  )
  for breach in "${breaches[@]}"; do
    copy=$(planted "$src" "${breach%%|*}" "${breach#*|}")
    work+=("$copy")
    if check "$copy" >/dev/null 2>&1; then
      echo "FAIL: not caught: ${breach#*|} in ${breach%%|*}" >&2
      status=1
    fi
  done
  # What the rule allows must stay allowed: common on platform, platform on the vocabulary.
  copy=$(planted "$src" common/text.cpp '#include "platform/files.h"')
  work+=("$copy")
  printf '%s\n' '#include "base/error.h"' >>"$copy/platform/net.cpp"
  check "$copy" || { echo "FAIL: an allowed include was refused" >&2; status=1; }
  [[ $status == 0 ]] && echo "every planted breach was caught"
  exit $status
fi

src=${1:?usage: include_layers_test.sh SRC_DIR}
check "$src"
echo "src/platform includes nothing of src/common, src/base nothing of src/"
