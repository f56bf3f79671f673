#!/usr/bin/env bash
# A full session against the simulated box, for both protocol generations:
# info, a per-chunk upgrade, a whole-image upgrade with read-back, a verify and
# a dump, each checked byte for byte. Builds the default preset first.
#   scripts/demo.sh            (installs missing packages, builds, runs)
#   STB_DEMO_NO_BUILD=1 scripts/demo.sh   (uses an existing build: build/default,
#                                          or STB_BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="${STB_BUILD_DIR:-$root/build/default}"

if [ -z "${STB_DEMO_NO_BUILD:-}" ]; then
  scripts/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default
fi
for tool in cli/stbupgrade boxsim/stbsim tools/mkimage; do
  if [ ! -x "$bin/$tool" ]; then
    echo "demo: $bin/$tool is missing; build the default preset (cmake --build --preset default)" >&2
    exit 1
  fi
done
stbupgrade="$bin/cli/stbupgrade"

. scripts/simbox.sh
sim_workdir demo

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
results=()
pass() { results+=("PASS  $*"); }
fail() { results+=("FAIL  $*"); failed=1; }
failed=0

# The box starts with one firmware; the new firmware differs in every chunk.
step "Sample images"
"$bin/tools/mkimage" sample --size 256K --seed 1 "$work/box-flash.bin"
"$bin/tools/mkimage" sample --size 256K --seed 2 "$work/new-firmware.abs"
"$bin/tools/mkimage" extract "$work/new-firmware.abs" --chunk logo --raw "$work/logo.bin"
# A settings file of the demo's own, so the user's Upgrade.ini is neither read nor changed.
printf '[Config]\nBaud=115200\nParity=2\n' >"$work/Upgrade.ini"

start_box() {  # proto flash-file
  if ! sim_start "$bin/boxsim/stbsim" "$1" "$2"; then
    echo "demo: stbsim did not start:" >&2
    cat "$work/stbsim.err" >&2
    exit 1
  fi
  echo "simulated $1 box on $sim_tty (link $work/ttySTB)"
}
run() {  # label, then the stbupgrade arguments
  local label=$1
  shift
  echo "\$ stbupgrade $*"
  local rc=0
  "$stbupgrade" "$@" --port "$work/ttySTB" --config "$work/Upgrade.ini" || rc=$?
  [ "$rc" -eq 0 ] && return 0
  fail "$label (exit status $rc)"
  return 1
}

for proto in 3.0 2.0; do
  flash="$work/flash-$proto.bin"
  cp "$work/box-flash.bin" "$flash"
  step "Protocol $proto box"
  start_box "$proto" "$flash"

  step "[$proto] info"
  run "[$proto] info" info && pass "[$proto] info"

  step "[$proto] per-chunk upgrade: logo"
  if run "[$proto] chunk upgrade" upgrade --chunk "logo=$work/logo.bin" &&
     run "[$proto] chunk dump" dump --chunk "logo=$work/logo-back.bin"; then
    # The chunk comes back as the data sent, then 0xFF up to its end.
    if cmp -n "$(stat -c %s "$work/logo.bin")" "$work/logo.bin" "$work/logo-back.bin"; then
      pass "[$proto] per-chunk upgrade: logo read back equals logo.bin"
    else
      fail "[$proto] per-chunk upgrade: logo read back differs from logo.bin"
    fi
  fi

  step "[$proto] whole-image upgrade, read back"
  if run "[$proto] whole upgrade" upgrade "$work/new-firmware.abs" --verify; then
    if cmp "$flash" "$work/new-firmware.abs"; then
      pass "[$proto] whole-image upgrade: verified, box flash equals new-firmware.abs"
    else
      fail "[$proto] whole-image upgrade: box flash differs from new-firmware.abs"
    fi
  fi

  step "[$proto] verify without writing"
  run "[$proto] verify" verify "$work/new-firmware.abs" &&
    pass "[$proto] verify: the box holds new-firmware.abs"

  step "[$proto] dump"
  dump="$work/dump-$proto.bin"
  if run "[$proto] dump" dump "$dump"; then
    # The dump covers the chunk chain; the image has only 0xFF after it.
    n=$(stat -c %s "$dump")
    if [ "$n" -gt 0 ] && cmp -n "$n" "$dump" "$work/new-firmware.abs" &&
       [ -z "$(tail -c +"$((n + 1))" "$work/new-firmware.abs" | tr -d '\377' | head -c1)" ]; then
      pass "[$proto] dump: $n bytes equal new-firmware.abs"
    else
      fail "[$proto] dump: differs from new-firmware.abs"
    fi
  fi
  sim_stop
done

step "Summary"
printf '%s\n' "${results[@]}"
if [ "$failed" -ne 0 ]; then
  echo "demo: some steps failed (see above)" >&2
  exit 1
fi
echo "demo: all steps passed"
