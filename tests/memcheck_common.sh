# Shared by the memcheck test scripts, which source it after reading their
# own arguments.
#   memcheck_prepare WHAT BUILD
# skips the test (exit status 77) where valgrind is missing or BUILD is
# "sanitized" (a sanitizer's runtime cannot run under valgrind; WHAT names
# the program in that message), and makes the scratch folder $work, removed
# on exit.
#   memcheck_run LABEL COMMAND [ARGUMENTS...]
# runs the command under memcheck, its output in $work/stdout and
# $work/stderr; any memory error or definite leak prints "memcheck found
# errors LABEL:" and memcheck's report, and fails.
memcheck_prepare() {
  if ! command -v valgrind >/dev/null; then
    echo "valgrind is not installed (Debian package valgrind): skipped"
    exit 77
  fi
  if [ "$2" = sanitized ]; then
    echo "the $1 is built with sanitizers, which cannot run under valgrind: skipped"
    exit 77
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

memcheck_run() {
  local label=$1
  shift
  if ! valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite --quiet \
       "$@" >"$work/stdout" 2>"$work/stderr"; then
    echo "memcheck found errors $label:"
    cat "$work/stderr"
    exit 1
  fi
}
