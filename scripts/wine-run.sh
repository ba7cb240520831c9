#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine: wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# CTest uses it as the emulator. It works without a display and without standard input (CI), keeps wine's own
# chatter off the output, and creates the wine prefix on first use.
set -euo pipefail

[[ $# -ge 2 ]] || { echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...]" >&2; exit 2; }
export WINEPREFIX=$1
shift

export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko (wine would offer to download them) and no menu entries on the host's desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# No display, unless a test that needs one (the tray) runs under Xvfb and asks to keep it.
[[ -n ${QV_WINE_KEEP_DISPLAY:-} ]] || unset DISPLAY
unset WAYLAND_DISPLAY

# Debian installs wine64 and its server outside PATH.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver64 || echo /usr/lib/wine/wineserver64)
[[ -x $wine && -x $wineserver ]] || { echo "wine-run: wine64 not found; run scripts/setup.sh test" >&2; exit 127; }
export WINELOADER=$wine WINESERVER=$wineserver

mkdir -p "$(dirname "$WINEPREFIX")"
# Tests start in parallel: one at a time creates the prefix or starts its server, the others wait.
exec 9>"$WINEPREFIX.lock"
flock 9

ready="$WINEPREFIX/.quorvantelis-ready-2"
if [[ ! -f $ready ]]; then
  "$wine" wineboot.exe --init </dev/null >/dev/null 2>&1 9>&- \
    || { echo "wine-run: wineboot --init failed for $WINEPREFIX" >&2; exit 1; }
  # Windows (the daemon's hidden session window) without a display: wine's null graphics driver.
  if [[ -z ${DISPLAY:-} ]]; then
    "$wine" reg.exe add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 9>&- \
      || { echo "wine-run: cannot select the null graphics driver in $WINEPREFIX" >&2; exit 1; }
  fi
  # The new registry is on disk only once that server has gone.
  "$wineserver" --wait 9>&-
  touch "$ready"
fi

# One server outlives each program by a while, since starting wine's services anew costs about a second
# per test; it stops by itself, or at once with `wineserver -k` (scripts/test-windows.sh). The first program
# a new server sees starts those services, and they inherit its standard streams: a throwaway program with
# none starts them, so that no test's output pipe is held open until the server stops.
# (The lock's descriptor stays out of both: the server would hold the lock for as long as it runs.)
if "$wineserver" --persistent=30 </dev/null >/dev/null 2>&1 9>&-; then
  "$wine" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 9>&- || true
fi
exec 9>&-

# A busy wine now and then fails a program before it has run (it ends non-zero before gtest's first line on
# its standard output), or takes a process that passed down with a signal as it exits. Such an outcome says
# nothing of the program, so the program runs once more, after a line that says so, and that run's outcome
# stands; every other outcome stands at once. What the program prints still goes out as it prints it.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2; do
  status=0
  "$wine" "$@" </dev/null | tee "$out" || status=$?
  why=""
  if ((status != 0)) && [[ ! -s $out ]]; then
    why="before it printed anything"
  elif ((status >= 128)) && grep -q '^\[  PASSED  \]' "$out" && ! grep -q '^\[  FAILED  \]' "$out"; then
    why="after it passed"
  fi
  [[ -n $why && $attempt == 1 ]] || break
  echo "wine-run: $1 ended with status $status $why; running it once more" >&2
done
exit "$status"
