#!/bin/sh
# Packs a built program into the self-extracting Linux installer.
# Usage: scripts/make-installer.sh <built quenda-tessil> <version> <output .run file>
set -eu

if [ $# -ne 3 ]; then
  echo "usage: $0 <program> <version> <output.run>" >&2
  exit 2
fi
program=$1
version=$2
output=$3
here=$(cd "$(dirname "$0")" && pwd)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT INT TERM
cp -- "$program" "$stage/quenda-tessil"
cp -- "$here/installer/install.sh" "$stage/install.sh"
chmod 755 "$stage/quenda-tessil" "$stage/install.sh"

# No terminal window and no prompt: the installer runs silently under the helper.
makeself --nox11 --nowait --quiet --sha256 "$stage" "$output" "Talvex Quenda Tessil $version" ./install.sh
