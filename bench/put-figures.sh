#!/usr/bin/env bash
# Puts a benchmark's summary into its block of a document, between the lines
# <!-- NAME:begin --> and <!-- NAME:end -->, and leaves the rest as it was.
#
#   bench/put-figures.sh NAME SUMMARY DOCUMENT
#
# A document without exactly one such pair, in that order, is left alone and
# the command fails: the figures must not land elsewhere or eat the text.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 NAME SUMMARY DOCUMENT" >&2; exit 2; }
name=$1 summary=$2 document=$3
begin="<!-- $name:begin -->" end="<!-- $name:end -->"
b=$(grep -nxF -- "$begin" "$document" | cut -d: -f1 || true)
e=$(grep -nxF -- "$end" "$document" | cut -d: -f1 || true)
if [ "$(wc -w <<<"$b")" -ne 1 ] || [ "$(wc -w <<<"$e")" -ne 1 ] || [ "$b" -ge "$e" ]; then
  echo "$document: no single '$begin' ... '$end' block for the figures" >&2
  exit 1
fi
updated=$(mktemp "$document.XXXXXX")
trap 'rm -f "$updated"' EXIT
{ head -n "$b" "$document"; cat "$summary"; tail -n "+$e" "$document"; } >"$updated"
chmod --reference="$document" "$updated"
mv "$updated" "$document"
trap - EXIT
