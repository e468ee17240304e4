#!/bin/sh
# Every installed tool has a man page, every page belongs to a tool, and every
# page renders without a warning.
#   man_pages.sh MAN_FOLDER TOOL...
set -u
folder=$1
shift
failed=0
for tool in "$@"; do
  if [ ! -f "$folder/$tool.1" ]; then
    echo "tool $tool has no man page $folder/$tool.1"
    failed=1
  fi
done
for page in "$folder"/*.1; do
  [ -f "$page" ] || continue
  name=$(basename "$page" .1)
  case " $* " in
    *" $name "*) ;;
    *) echo "man page $page names no installed tool"; failed=1 ;;
  esac
  warnings=$(groff -man -ww -z "$page" 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || [ -n "$warnings" ]; then
    echo "$page does not render cleanly (status $status):"
    echo "$warnings"
    failed=1
  fi
  # The page's title and NAME line name its tool.
  grep -q "^\.TH $(echo "$name" | tr '[:lower:]' '[:upper:]') 1 " "$page" ||
    { echo "$page: .TH does not name $name in section 1"; failed=1; }
  grep -q "^$name \\\\- " "$page" ||
    { echo "$page: the NAME line does not start with '$name \\-'"; failed=1; }
done
[ "$failed" -eq 0 ] && echo "$# tools, each with a man page that renders cleanly"
exit "$failed"
