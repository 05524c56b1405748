#!/bin/sh
# Writes the manual page: the written template with its @OPTIONS@ line replaced by the program's
# own option listing (the -help text, read from standard input) in roff.
# Usage: manpage.sh TEMPLATE VERSION DATE < usage-text > lumivar.1
set -eu
template=$1
version=$2
date=$3

options=$(awk '
  function esc(s) { gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s); return s }
  function emit(flag, desc,   n) {
    print ".TP"
    n = index(flag, " ")
    if (n > 0) {
      print ".BI " esc(substr(flag, 1, n - 1)) " \" " substr(flag, n + 1) "\""
    } else {
      print ".B " esc(flag)
    }
    print esc(desc)
  }
  NR == 1 { next }                     # "Usage of lumivar:"
  /^  -/ {
    s = substr($0, 3)
    t = index(s, "\t")
    if (t > 0) { emit(substr(s, 1, t - 1), substr(s, t + 1)) } else { pending = s }
    next
  }
  /^    \t/ { emit(pending, substr($0, 6)); next }
  { print "manpage.sh: unexpected line in the option listing: " $0 > "/dev/stderr"; exit 1 }
')
[ -n "$options" ] || { echo "manpage.sh: empty option listing" >&2; exit 1; }

while IFS= read -r line; do
  case $line in
    @OPTIONS@) printf '%s\n' "$options" ;;
    *) printf '%s\n' "$line" | sed "s/@VERSION@/$version/g; s/@DATE@/$date/g" ;;
  esac
done <"$template"
