# Sourced by the scripts that run the simulated box on a pseudo-terminal.
#   sim_workdir NAME      $work: a fresh directory; it and the box go at exit
#   sim_start STBSIM PROTO FLASH
#                         starts the box linked at $work/ttySTB and waits up to
#                         5 s for its first line (the pty); sets $sim_pid and
#                         $sim_tty, returns 1 when nothing came
#   sim_stop              stops the box
sim_pid=""
sim_tty=""

sim_stop() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
}

sim_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/stb-$1.XXXXXX")
  trap 'sim_stop; rm -rf "$work"' EXIT
}

sim_start() {
  "$1" --proto "$2" --flash "$3" --link "$work/ttySTB" >"$work/stbsim.out" 2>"$work/stbsim.err" &
  sim_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/stbsim.out" ] && break
    sleep 0.05
  done
  sim_tty=$(head -n1 "$work/stbsim.out")
  [ -n "$sim_tty" ]
}
