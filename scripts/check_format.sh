#!/usr/bin/env bash
# Fails when a C++ file of the tree is not as .clang-format lays it out.
# Tables that must keep their layout sit between "// clang-format off" and
# "// clang-format on".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cc' '*.h')
else
  mapfile -t files < <(find . -path './build*' -prune -o \( -name '*.cc' -o -name '*.h' \) -print)
fi
clang-format --dry-run --Werror "${files[@]}"
