#!/usr/bin/env bash
# Builds the Debian package from the default preset and checks it without
# installing it: unpacked into a temporary root, its files are where Debian
# looks for them, its dependencies resolve against this system's packages,
# and the programs run from that root, including a session against the
# simulated box. Prints the package's path at the end.
#   scripts/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/default

cmake --preset default >/dev/null
cmake --build --preset default
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/package/stbupgrade_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "package-check: expected one stbupgrade_*.deb in $build/package" >&2
  exit 1
fi
deb=$(realpath "${debs[0]}")

. scripts/simbox.sh
sim_workdir package
root="$work/root"
dpkg-deb -x "$deb" "$root"

failed=0
fail() { echo "FAIL  $*" >&2; failed=1; }
pass() { echo "PASS  $*"; }

echo "== $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends

# Where a Debian system looks for each part.
for f in usr/bin/stbupgrade usr/bin/stbupgrade-wizard usr/bin/stbsim \
         usr/share/applications/stbupgrade-wizard.desktop \
         usr/share/icons/hicolor/scalable/apps/stbupgrade.svg \
         usr/share/man/man1/stbupgrade.1.gz usr/share/man/man1/stbsim.1.gz \
         usr/share/man/man1/stbupgrade-wizard.1.gz \
         usr/share/doc/stbupgrade/examples/60-stbupgrade.rules usr/share/doc/stbupgrade/README.md; do
  [ -e "$root/$f" ] || fail "missing /$f"
done

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libqt6svg6 "liblzma5 (>= 5.4)"; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
# Resolves every dependency against this system's packages; installs nothing.
if apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1; then
  pass "dependencies resolve (apt-get install --simulate)"
else
  cat "$work/apt.log" >&2
  fail "apt-get cannot install the package"
fi

if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/stbupgrade-wizard.desktop" &&
    pass "desktop entry valid" || fail "desktop entry invalid"
fi
icon=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/stbupgrade-wizard.desktop")
[ -e "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "desktop entry's icon $icon not installed"
for page in stbupgrade stbsim stbupgrade-wizard; do
  if zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q '^\.SH OPTIONS'; then
    pass "man page $page(1)"
  else
    fail "man page $page(1) has no OPTIONS section"
  fi
done
zcat "$root/usr/share/man/man1/stbupgrade.1.gz" | grep -qF -- '\-\-chunk TEXT' ||
  fail "stbupgrade(1) lacks the subcommands' options"
rules="$root/usr/share/doc/stbupgrade/examples/60-stbupgrade.rules"
grep -q 'GROUP="dialout"' "$rules" && grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' "$rules" ||
  fail "udev example lacks the dialout group or the ModemManager flag"

# The programs link only against system libraries (ours are static), so they
# run from the unpacked root without LD_LIBRARY_PATH.
for p in stbupgrade stbupgrade-wizard stbsim; do
  if ldd "$root/usr/bin/$p" | grep -q 'not found'; then
    ldd "$root/usr/bin/$p" | grep 'not found' >&2
    fail "$p: libraries not found"
  fi
done
out=$("$root/usr/bin/stbupgrade" --version) && [[ "$out" == "stbupgrade 3.0.0"* ]] &&
  pass "stbupgrade --version: $out" || fail "stbupgrade --version: $out"
out=$("$root/usr/bin/stbsim" --version) && [[ "$out" == "stbsim 3.0.0" ]] &&
  pass "stbsim --version: $out" || fail "stbsim --version: $out"
out=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/stbupgrade-wizard" --help 2>/dev/null) &&
  [[ "$out" == *"--config <FILE>"* ]] &&
  pass "stbupgrade-wizard --help (offscreen)" || fail "stbupgrade-wizard --help: $out"

# One session from the packaged programs: stbsim on a pty, stbupgrade info.
"$build/tools/mkimage" sample --size 256K "$work/flash.bin" >/dev/null
printf '[Config]\nBaud=115200\nParity=2\n' >"$work/Upgrade.ini"
sim_start "$root/usr/bin/stbsim" 3.0 "$work/flash.bin" || true  # the info below says why
if "$root/usr/bin/stbupgrade" info --port "$work/ttySTB" --config "$work/Upgrade.ini" \
  >"$work/info.out" 2>&1 && grep -q 'Protocol version: 3.0' "$work/info.out"; then
  pass "stbupgrade info against stbsim"
else
  cat "$work/info.out" "$work/stbsim.err" >&2
  fail "stbupgrade info against stbsim"
fi

if [ "$failed" -ne 0 ]; then
  echo "package-check: the package has faults (above)" >&2
  exit 1
fi
echo "package-check: every check passed ($deb)"
