#!/usr/bin/env bash
# Starts the host on a virtual X display and checks, with the X tools, that a
# real window titled "Tarvolen VPN" exists with a content area of 1100 by 720
# and a minimum of 400 by 600; moves it, closes it as the desktop would
# (status 0), starts the host again and checks that the moved frame came back
# from the defaults file. Every wait is bounded, so the test cannot hang.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "${1:-}" != "--inside" ]; then
  host="${1:?usage: xvfb_window_test.sh HOST CLOSER}"
  closer="${2:?usage: xvfb_window_test.sh HOST CLOSER}"
  for tool in xvfb-run Xvfb xdotool xwininfo xprop timeout; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
  done
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home"
  export TARVOLEN_HOME="$work/home" WORK="$work"
  # Analytics starts with the default app: every remote origin points at a
  # closed port of the loopback, so the test reaches no other address.
  for service in INSTALLATIONS UPLOAD CONFIG EXPERIMENTS; do
    export "TARVOLEN_ORIGIN_$service=http://127.0.0.1:9"
  done
  unset WAYLAND_DISPLAY
  # No accessibility bus on a virtual display: the toolkit's bridge to it
  # would only look for one (and leaves allocations the leak checker reports).
  export NO_AT_BRIDGE=1
  timeout 100 xvfb-run -a -s "-screen 0 1920x1080x24" "$0" --inside "$host" "$closer"
  exit $?
fi

host="$2"
closer="$3"
defaults="$TARVOLEN_HOME/Library/Preferences/com.tarvolen.vpn.plist"

# Starts the host and waits for its window; sets $pid and $window.
start_host() {
  "$host" >"$WORK/out" 2>"$WORK/err" &
  pid=$!
  window=""
  for _ in $(seq 1 600); do
    window="$(xdotool search --name '^Tarvolen VPN$' 2>/dev/null | head -n 1 || true)"
    [ -n "$window" ] && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$WORK/err" >&2; fail "the host ended before its window appeared"; }
    sleep 0.1
  done
  cat "$WORK/err" >&2
  fail "no window titled \"Tarvolen VPN\" appeared"
}

# Waits until xwininfo of the window shows every pattern given; prints what it saw.
wait_for_geometry() {
  local info=""
  for _ in $(seq 1 100); do
    info="$(xwininfo -id "$window")"
    local all=1
    for pattern in "$@"; do grep -q "$pattern" <<<"$info" || all=0; done
    [ "$all" -eq 1 ] && break
    sleep 0.1
  done
  echo "$info"
  for pattern in "$@"; do grep -q "$pattern" <<<"$info" || fail "the window does not show \"$pattern\""; done
}

# Closes the window as the desktop would: the close request the window's owner
# answers (not a destroy from another client, which no desktop does to a live
# window); the host must end with status 0.
close_and_wait() {
  "$closer" "$window" || fail "the close request was not sent"
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the host did not end after its window closed"
  local status=0
  wait "$pid" || status=$?
  cat "$WORK/err" >&2
  [ "$status" -eq 0 ] || fail "the host ended with status $status"
}

cleanup() { [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true; }
trap cleanup EXIT

# First run: the window as the host shapes it, then moved by the desktop.
start_host
wait_for_geometry "Width: 1100" "Height: 720" "Map State: IsViewable"
hints="$(xprop -id "$window" WM_NORMAL_HINTS)"
echo "$hints"
grep -q "minimum size: 400 by 600" <<<"$hints" || fail "the minimum size is not 400 by 600"
xdotool windowmove "$window" 123 45
saved=0
for _ in $(seq 1 100); do
  if [ -f "$defaults" ] && grep -aq "123 45 1100 720" "$defaults"; then saved=1; break; fi
  sleep 0.1
done
[ "$saved" -eq 1 ] || fail "the moved frame was not saved in the defaults"
close_and_wait

# Second run: the saved frame comes back.
start_host
wait_for_geometry "Absolute upper-left X:  123" "Absolute upper-left Y:  45" "Width: 1100" "Height: 720"
close_and_wait
pid=""
echo "PASS"
