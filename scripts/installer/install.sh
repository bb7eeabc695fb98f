#!/bin/sh
# The installer's own step, run by the self-extracting archive from the folder
# it unpacked into. Switches: /S (silent), /UPDATE, /TESSILRECOVERY, and
# /D=<install directory> (absolute, last, unquoted even with spaces).
# Exit code 0 on success, anything else on failure; nothing is asked.
set -u

dir=""
for arg in "$@"; do
  case "$arg" in
    /D=*) dir=${arg#/D=} ;;
    /S | /UPDATE | /TESSILRECOVERY) ;;
    *) echo "quenda-tessil installer: unknown switch $arg" >&2; exit 2 ;;
  esac
done
case "$dir" in
  /*) ;;
  *) echo "quenda-tessil installer: /D= must name an absolute install directory" >&2; exit 2 ;;
esac

mkdir -p -- "$dir" || exit 1
# The new program goes in beside the old one and replaces it in one rename, so
# an interrupted installation leaves the old program whole.
new="$dir/.quenda-tessil.new.$$"
if cp -- ./quenda-tessil "$new" && chmod 755 "$new" && mv -f -- "$new" "$dir/quenda-tessil"; then
  exit 0
fi
rm -f -- "$new"
exit 1
