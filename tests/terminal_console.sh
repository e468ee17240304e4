#!/bin/sh
# Drives the console demo in a real terminal (tmux): each prompt must be on
# the screen before its answer is typed, and progress lines carry HH:MM:SS.
set -eu
demo="$1"
command -v tmux >/dev/null || { echo "tmux is missing: install the Debian package tmux"; exit 1; }

socket="vovid-console-$$"
screen_file=$(mktemp)
gate=$(mktemp -u)
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
cleanup() { tmux_ kill-server 2>/dev/null || true; rm -f "$screen_file" "$gate"; }
trap cleanup EXIT

fail() {
  echo "FAIL: $1"
  echo "---- screen ----"
  cat "$screen_file"
  exit 1
}

capture() { tmux_ capture-pane -p -t demo > "$screen_file"; }

# Waits up to ten seconds until the screen holds the fixed text.
wait_for() {
  i=0
  while :; do
    capture
    grep -qF -- "$1" "$screen_file" && return 0
    i=$((i + 1))
    [ "$i" -ge 200 ] && fail "never shown: $1"
    sleep 0.05
  done
}

# The screen must not (yet) hold the fixed text.
not_shown() {
  capture
  if grep -qF -- "$1" "$screen_file"; then fail "shown too early: $1"; fi
}

answer() {
  if [ -n "$1" ]; then tmux_ send-keys -t demo -l "$1"; fi
  tmux_ send-keys -t demo Enter
}

TERM=${TERM:-xterm} tmux_ new-session -d -s demo -x 120 -y 40 "'$demo' '$gate'; echo \"exit status \$?\"; sleep 60"

wait_for "Enter 'y' or 'n': [n]"
grep -Eq '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] - Loading the template\.\.\. OK$' "$screen_file" ||
  fail "no stamped progress line for the template"
grep -qF "Run the analysis?" "$screen_file" || fail "question missing"
not_shown "Enter a number"
answer y
wait_for "Enter 'y' or 'n': [n] y"

wait_for "Enter a number between 0.00 and 1.00 (0 to cancel): [0.05]"
not_shown "Correction"
answer 2
wait_for "Enter a number between 0.00 and 1.00 (0 to cancel): [0.05] 2"
# 2 is out of bounds: the same prompt comes again on the next line.
i=0
until [ "$(grep -cF 'Enter a number between 0.00 and 1.00' "$screen_file")" -ge 2 ]; do
  i=$((i + 1)); [ "$i" -ge 200 ] && fail "number not asked again"
  sleep 0.05; capture
done
answer 0.25

wait_for "Enter a number between 1 and 2 (0 to cancel): [1]"
for text in Correction "  1 - FDR" "  2 - FWE" "  0 - Cancel / Quit" "Choose one option"; do
  grep -qF -- "$text" "$screen_file" || fail "menu line missing: $text"
done
not_shown "Type a name"
answer 2

wait_for "Type a name (nothing to cancel):"
not_shown "Analysing"
answer "  left   amygdala "

# The step waits for the gate: its progress line is already visible, without OK.
wait_for "Analysing left amygdala..."
capture
grep -Eq '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] - Analysing left amygdala\.\.\.$' "$screen_file" ||
  fail "progress line not shown while the step runs"
sleep 0.2
not_shown "answers:"
: > "$gate"
wait_for "exit status 0"
grep -Eq '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] - Analysing left amygdala\.\.\. OK$' "$screen_file" ||
  fail "progress line not completed by OK"
grep -qF "answers: 1 0.25 2 [left amygdala]" "$screen_file" || fail "answers differ"
grep -Eq '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] - DONE$' "$screen_file" || fail "no stamped DONE line"
grep -qxF "+-----------------------------------------------------------------------------+" "$screen_file" ||
  fail "separator line missing"
echo "terminal transcript as expected"
