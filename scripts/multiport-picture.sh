#!/usr/bin/env bash
# The picture of the multi-port display in the README: eight simulated boxes on
# eight ptys (one answers with a fatal error, one is slow to sync, two speak
# 2.0, one burns slowly), one `stbupgrade upgrade --repeat` in an 80-column tmux
# window, the screen taken with tmux capture-pane after about 11 s and drawn
# with ImageMagick, colours included.
#   scripts/multiport-picture.sh [OUT.png]   (default docs/screenshots/multiport.png;
#                                             needs tmux, ImageMagick, python3 and a
#                                             build in build/default or STB_BUILD_DIR)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin="${STB_BUILD_DIR:-$root/build/default}"
out=$(realpath -m "${1:-docs/screenshots/multiport.png}")
work=$(mktemp -d "${TMPDIR:-/tmp}/stb-picture.XXXXXX")
session="stb-picture-$$"
pids=()
cleanup() {
  tmux kill-session -t "$session" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
"$bin/tools/mkimage" sample --size 256K orig.bin >/dev/null
"$bin/tools/mkimage" sample --size 256K --seed 2 fw.abs >/dev/null
printf '[Config]\nBaud=115200\nParity=2\n' > Upgrade.ini
mkdir dev
box() {
  local i=$1; shift
  cp orig.bin "flash$i.bin"
  "$bin/boxsim/stbsim" --flash "flash$i.bin" --link "$work/dev/ttyUSB$i" --pace "$@" > "sim$i.log" 2>&1 &
  pids+=($!)
}
box 0 --proto 3.0
box 1 --proto 3.0 --latency 5
box 2 --proto 2.0
box 3 --proto 3.0 --fault status1=65539
box 4 --proto 3.0
box 5 --proto 2.0 --marker 0x21
box 6 --proto 3.0 --fault silent-handshake=25
box 7 --proto 3.0 --burn-step-ms 3000
sleep 1
ports=""
for i in 0 1 2 3 4 5 6 7; do ports="$ports --port ./ttyUSB$i"; done
tmux new-session -d -s "$session" -x 80 -y 16 \
  "cd $work/dev && $bin/cli/stbupgrade upgrade --repeat --config ../Upgrade.ini $ports ../fw.abs; sleep 60"
sleep 11.5
tmux capture-pane -e -p -t "$session" > screen.txt

python3 - screen.txt "$out" <<'PY'
import re, subprocess, sys
src, out = sys.argv[1], sys.argv[2]
lines = open(src, encoding="utf-8").read().split("\n")
while lines and not lines[-1].strip():
    lines.pop()
pt, cw, pad = 16, 10.0, 14  # DejaVu Sans Mono advances 10 px at 16 px
lh = int(pt * 1.35)
colors = {"32": "#7ec97e", "31": "#ef6f6f", "2": "#8a8a8a"}
fg = "#d8d8d8"
cmd = ["convert", "-size", f"{int(80 * cw + 2 * pad)}x{len(lines) * lh + 2 * pad}",
       "xc:#1c1c1c", "-font", "DejaVu-Sans-Mono", "-pointsize", str(pt)]
for row, line in enumerate(lines):
    col, color = 0, fg
    for part in re.split(r"(\x1b\[[0-9;]*m)", line):
        sgr = re.fullmatch(r"\x1b\[([0-9;]*)m", part)
        if sgr:
            color = colors.get(sgr.group(1), fg)
            continue
        text = part.strip(" ")
        if text:
            lead = len(part) - len(part.lstrip(" "))
            cmd += ["-fill", color, "-annotate",
                    f"+{pad + (col + lead) * cw:.0f}+{pad + row * lh + pt}", text.replace("%", "%%")]
        col += len(part)
subprocess.run(cmd + ["-depth", "8", out], check=True)
PY
echo "wrote $out"
