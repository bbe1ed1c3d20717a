#!/usr/bin/env bash
# Starts the host on a virtual X display, checks that a real window titled
# "Tarvolen VPN" exists with a content area of 1100 by 720 and a minimum of
# 400 by 600, closes it as the desktop would, and expects the host to end
# with status 0. Every wait is bounded, so the test cannot hang.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "${1:-}" != "--inside" ]; then
  host="${1:?usage: xvfb_window_test.sh HOST}"
  for tool in xvfb-run Xvfb xdotool xwininfo xprop timeout; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
  done
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home"
  export TARVOLEN_HOME="$work/home" WORK="$work"
  unset WAYLAND_DISPLAY
  # No accessibility bus on a virtual display: the toolkit's bridge to it
  # would only look for one (and leaves allocations the leak checker reports).
  export NO_AT_BRIDGE=1
  timeout 100 xvfb-run -a -s "-screen 0 1920x1080x24" "$0" --inside "$host"
  exit $?
fi

host="$2"
"$host" >"$WORK/out" 2>"$WORK/err" &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; }
trap cleanup EXIT

window=""
for _ in $(seq 1 600); do
  window="$(xdotool search --name '^Tarvolen VPN$' 2>/dev/null | head -n 1 || true)"
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$WORK/err" >&2; fail "the host ended before its window appeared"; }
  sleep 0.1
done
[ -n "$window" ] || { cat "$WORK/err" >&2; fail "no window titled \"Tarvolen VPN\" appeared"; }

# The size settles once the window is mapped.
info=""
for _ in $(seq 1 100); do
  info="$(xwininfo -id "$window")"
  if grep -q "Width: 1100" <<<"$info" && grep -q "Height: 720" <<<"$info"; then break; fi
  sleep 0.1
done
echo "$info"
grep -q "Width: 1100" <<<"$info" || fail "the window is not 1100 wide"
grep -q "Height: 720" <<<"$info" || fail "the window is not 720 high"
grep -q "Map State: IsViewable" <<<"$info" || fail "the window is not shown"
hints="$(xprop -id "$window" WM_NORMAL_HINTS)"
echo "$hints"
grep -q "minimum size: 400 by 600" <<<"$hints" || fail "the minimum size is not 400 by 600"

# Closing the window ends the application.
xdotool windowclose "$window"
status=0
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the host did not end after its window closed"
wait "$pid" || status=$?
trap - EXIT
cat "$WORK/err" >&2
[ "$status" -eq 0 ] || fail "the host ended with status $status"
echo "PASS"
