#!/bin/sh
# Every program's man page renders without a warning and names every
# option of the program's --help. Usage: check_man_pages.sh BUILD_DIR
. "$(dirname "$0")/common.sh"
export LC_ALL=C.UTF-8 MANWIDTH=80
for program in $programs; do
  page="$build/man/$program.$(section_of "$program")"
  [ -s "$page" ] || fail "$program has no man page $page"
  warnings=$(groff -ww -man -Tutf8 -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff -ww on $page: $warnings"
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man --warnings on $page: $warnings"
  # The page is written from the help, so no option may be missing.
  text=$(sed 's/\\-/-/g' "$page")
  for option in $("$build/$program" --help 2>&1 | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
    printf '%s\n' "$text" | grep -q -e "$option" || fail "$page does not name $option"
  done
done
echo "man pages of $(echo $programs) render without warnings"
