#!/bin/sh
# Stand-in for the system image tool in tests. Accepts the one call the helper
# makes, "-s format FORMAT INPUT --out OUTPUT", and converts the first frame of
# INPUT with ImageMagick. The input goes through standard input so that a file
# name is never read as an ImageMagick format prefix or frame selector.
# An input whose name ends in ".hang" never finishes, for time-limit tests.
if [ $# -ne 6 ] || [ "$1" != "-s" ] || [ "$2" != "format" ] || [ "$5" != "--out" ]; then
  echo "Error: unsupported arguments: $*" >&2
  exit 2
fi
format=$3
input=$4
output=$6
case "$input" in *.hang) exec sleep 600 ;; esac
if [ ! -f "$input" ]; then
  echo "Error 13: $input not a valid file - skipping" >&2
  exit 1
fi
if ! convert '-[0]' "$format:$output" <"$input" 2>&1; then
  echo "Error: Unable to convert $input" >&2
  exit 1
fi
echo "$input"
echo "  $output"
