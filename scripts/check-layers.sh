#!/usr/bin/env bash
# The lower folders of the core include nothing from the folders above them:
# base/ only itself, service/ base/ and itself, orbits/ those and itself.
# Includes without a folder name are generated files of the build.
set -euo pipefail
cd "$(dirname "$0")/../tessil-core/src"

allowed_for() {
  case "$1" in
    base) echo "base" ;;
    service) echo "base service" ;;
    orbits) echo "base service orbits" ;;
  esac
}

status=0
for layer in base service orbits; do
  allowed=$(allowed_for "$layer")
  while IFS= read -r hit; do
    file=${hit%%:*}
    target=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${hit#*:}")
    [[ $target == */* ]] || continue
    top=${target%%/*}
    if ! grep -qw -- "$top" <<<"$allowed"; then
      echo "$file includes $target, which sits above $layer/" >&2
      status=1
    fi
  done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$layer" || true)
done
[ "$status" -eq 0 ] && echo "layers: base, service and orbits include nothing from above"
exit "$status"
