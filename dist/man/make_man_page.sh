#!/bin/sh
# Writes a program's man page from its own --help and the hand-written part
# in an include file, so the options on the page are always the program's.
# Usage: make_man_page.sh PROGRAM SECTION VERSION INCLUDE OUTPUT
set -eu
program=$1 section=$2 version=$3 include=$4 output=$5
name=$(basename "$program")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# help2man runs "NAME --help". This stand-in gives it the help from the
# usage line on ("Usage:", as help2man expects): the start-up notice, the
# revision line and the description line stay out (the description becomes
# the NAME line), and a short and a long option name are joined by ", "
# as help2man reads them. Some programs print the help on standard error.
cat >"$work/$name" <<WRAPPER
#!/bin/sh
"$program" --help 2>&1 | sed -n '/^usage: /,\$p' |
  sed -e '1s/^usage: /Usage: /' -e 's/^\( *\)\([-+][^ ]*\)  *--/\1\2, --/'
WRAPPER
chmod +x "$work/$name"
description=$("$program" --help 2>&1 | sed -n "s/^$name: //p" | head -n 1)
[ -n "$description" ] || { echo "$name --help names no description" >&2; exit 1; }

help2man --no-info --section="$section" --version-string="$version" \
  --name="$description" --include="$include" --output="$output.tmp" "$work/$name"
mv "$output.tmp" "$output"
