#!/usr/bin/env bash
# Runs the real wizard on a virtual X display with a window manager against
# stbsim on a pseudo-terminal, as a technician would with the keyboard:
# Connect, pick a whole image, confirm, wait for the end, Finish. Checks the
# window title the window manager shows, the end state the wizard reports,
# the simulated box's flash afterwards and a clean exit.
#   scripts/wizard-smoke.sh [BUILD_DIR]     (default build/default)
# Needs Xvfb, openbox and xdotool (scripts/install-deps.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/default}")
for tool in UpgradeUI/stbupgrade-wizard boxsim/stbsim tools/mkimage; do
  if [ ! -x "$bin/$tool" ]; then
    echo "wizard-smoke: $bin/$tool is missing; build the default preset first" >&2
    exit 1
  fi
done
for program in Xvfb openbox xdotool; do
  command -v "$program" >/dev/null || {
    echo "wizard-smoke: $program is missing; run scripts/install-deps.sh" >&2
    exit 1
  }
done

readonly caption="Kestrin Upgrade Tool Version:3.0.0d. 2009-05-13"
work=$(mktemp -d "${TMPDIR:-/tmp}/stb-wizard-smoke.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL  $*" >&2
  echo "--- windows:" >&2
  xdotool search --onlyvisible --name . getwindowname %@ >&2 2>/dev/null || true
  echo "--- wizard's stderr:" >&2
  cat "$work/wizard.err" >&2 || true
  exit 1
}
pass() { echo "PASS  $*"; }

# Polls a command until it succeeds, for at most $1 seconds.
wait_for() {
  local seconds=$1
  shift
  local tries=$((seconds * 10))
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
window_named() { xdotool search --onlyvisible --name "$1" | head -n1 | grep -q .; }
main_window() { xdotool search --onlyvisible --name "^${caption}" | head -n1; }
# Keys go to whatever has the focus, as a user's typing does.
press() {
  xdotool windowactivate --sync "$(main_window)" >/dev/null 2>&1 || true
  xdotool key "$@"
}

# A display and a window manager.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for 10 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
wait_for 10 xprop -root _NET_SUPPORTING_WM_CHECK || fail "openbox did not start"

# The box, holding one image; the wizard writes another.
"$bin/tools/mkimage" sample --size 256K --seed 1 "$work/flash.bin" >/dev/null
"$bin/tools/mkimage" sample --size 256K --seed 2 "$work/new.abs" >/dev/null
"$bin/boxsim/stbsim" --proto 3.0 --flash "$work/flash.bin" --link "$work/tty" \
  >"$work/stbsim.out" 2>"$work/stbsim.err" &
pids+=($!)
wait_for 10 test -s "$work/stbsim.out" || fail "stbsim did not start: $(cat "$work/stbsim.err")"
printf '[Config]\nDevice=%s\nBaud=115200\nParity=2\n' "$work/tty" >"$work/Upgrade.ini"

XDG_STATE_HOME="$work/state" "$bin/UpgradeUI/stbupgrade-wizard" --config "$work/Upgrade.ini" \
  >"$work/wizard.out" 2>"$work/wizard.err" &
wizard=$!
pids+=("$wizard")

wait_for 20 window_named "^${caption}$" || fail "no window titled \"$caption\""
title=$(xdotool getwindowname "$(main_window)")
[ "$title" = "$caption" ] || fail "title is \"$title\", not \"$caption\""
pass "title is the caption: $title"

press Return  # Connect
wait_for 30 window_named "Protocol version: 3.0$" || fail "the connect did not reach the select page"
pass "connected: $(xdotool getwindowname "$(main_window)")"

# The list has the focus: the first row, its menu, "Open File".
press Down
for _ in 1 2 3; do
  xdotool key Menu
  sleep 0.5  # the popup maps itself; it has no name to wait for
  xdotool key Return
  wait_for 5 window_named "^Open File$" && break
done
window_named "^Open File$" || fail "the file dialog did not open"
xdotool type --delay 5 "$work/new.abs"
xdotool key Return
wait_for 10 bash -c '! xdotool search --onlyvisible --name "^Open File$" | grep -q .' ||
  fail "the file dialog did not close"

press Return  # Next: the confirmation, whose default is Cancel
wait_for 10 window_named "^STB Upgrade$" || fail "no confirmation before the upgrade"
xdotool key Tab space  # "Write and burn"
wait_for 60 grep -q "^Upgrade Success! " "$work/wizard.err" || fail "the upgrade did not end in success"
end=$(grep "^Upgrade Success! " "$work/wizard.err")
[[ "$end" == *"you may power it off"* ]] || fail "the end state does not say the box is safe: $end"
pass "end state: $end"
cmp -s "$work/flash.bin" "$work/new.abs" || fail "the box's flash does not hold the new image"
pass "the box holds the new image"

wait_for 10 window_named "^STB Upgrade$" || fail "no \"Upgrade Success!\" message box"
xdotool key Return  # OK
press Return        # Finish
for _ in $(seq 100); do kill -0 "$wizard" 2>/dev/null || break; sleep 0.1; done
kill -0 "$wizard" 2>/dev/null && fail "the wizard did not close on Finish"
status=0
wait "$wizard" || status=$?
[ "$status" -eq 0 ] || fail "the wizard exited with status $status"
grep -q "^Device=$work/tty" "$work/Upgrade.ini" || fail "the settings were not saved"
pass "Finish closed the wizard (status 0) and saved the settings"
