#!/usr/bin/env bash
# Starts the host on a virtual X display and checks, with the X tools, that a
# real window titled "Tarvolen VPN" exists with a content area of 1100 by 720
# and a minimum of 400 by 600; moves it, closes it as the desktop would
# (status 0), starts the host again and checks that the moved frame came back
# from the defaults file. Every wait is bounded, so the test cannot hang; the
# bounds are far above an idle machine's times, because on a loaded one (a
# build beside it) a sanitized host took 30 to 55 s to show its window.
#
# Each step is written with its time to a log that the test prints when it
# fails, so that a run which ran out of time shows where it stood.
#
# The script starts Xvfb itself:
#  - with -noreset: by default an X server resets when its last client leaves,
#    and a client that connects during the reset is refused. Here the X tools
#    come and go while the host starts, so the host's connection could land in
#    a reset; it then found no display, ran headless, and no window came.
#  - with -displayfd: the server takes a free display number itself and
#    writes it to the descriptor once it takes connections. (xvfb-run guesses
#    a free number from the lock files, and learns that the server is ready
#    from a SIGUSR1 it waits for with `wait`: when the server is ready before
#    the shell reaches that `wait`, on a loaded machine, the signal is spent
#    and xvfb-run waits, for ever, for the server to end.)
set -euo pipefail

fail() {
  step "FAIL: $*"
  echo "FAIL: $*" >&2
  exit 1
}

# Appends a line to the step log: wall-clock time, seconds since the test
# began, the step.
step() {
  local now=${EPOCHREALTIME/./}
  local since=$(((now - STARTED_US) / 1000))
  printf '%(%T)T %4d.%03ds  %s\n' -1 $((since / 1000)) $((since % 1000)) "$*" >>"$WORK/steps"
}

if [ "${1:-}" != "--inside" ]; then
  host="${1:?usage: xvfb_window_test.sh HOST CLOSER}"
  closer="${2:?usage: xvfb_window_test.sh HOST CLOSER}"
  for tool in Xvfb xdotool xwininfo xprop timeout; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
  done
  work="$(mktemp -d)"
  export WORK="$work" STARTED_US=${EPOCHREALTIME/./}
  xvfb=""
  finish() {
    local status=$?
    if [ -n "$xvfb" ]; then
      kill "$xvfb" 2>/dev/null || true
      wait "$xvfb" 2>/dev/null || true
    fi
    if [ "$status" -eq 0 ]; then
      echo "--- steps"
      cat "$work/steps"
    else
      step "ended with status $status; load: $(cut -d' ' -f1-3 /proc/loadavg)"
      {
        echo "--- steps"
        cat "$work/steps"
        echo "--- Xvfb's output"
        cat "$work/xvfb.err" 2>/dev/null || true
        echo "--- the last host's output"
        cat "$work/err" 2>/dev/null || true
      } >&2
    fi
    rm -rf "$work"
    exit "$status"
  }
  trap finish EXIT
  mkdir -p "$work/home"
  export TARVOLEN_HOME="$work/home"
  # Analytics starts with the default app: every remote origin points at a
  # closed port of the loopback, so the test reaches no other address.
  for service in INSTALLATIONS UPLOAD CONFIG EXPERIMENTS; do
    export "TARVOLEN_ORIGIN_$service=http://127.0.0.1:9"
  done
  unset WAYLAND_DISPLAY
  # No accessibility bus on a virtual display: the toolkit's bridge to it
  # would only look for one (and leaves allocations the leak checker reports).
  export NO_AT_BRIDGE=1

  step "starting Xvfb (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  : >"$work/display"
  Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
  xvfb=$!
  number=""
  deadline=$((SECONDS + 15))
  while [ -z "$number" ]; do
    read -r number <"$work/display" || true
    [ -n "$number" ] && break
    kill -0 "$xvfb" 2>/dev/null || fail "Xvfb ended before it took connections"
    [ "$SECONDS" -lt "$deadline" ] || fail "Xvfb did not take connections within 15 s"
    sleep 0.1
  done
  export DISPLAY=":$number"
  step "Xvfb takes connections on $DISPLAY"
  status=0
  timeout 250 "$0" --inside "$host" "$closer" || status=$?
  [ "$status" -ne 124 ] || fail "the test did not end within 250 s"
  exit "$status"
fi

host="$2"
closer="$3"
defaults="$TARVOLEN_HOME/Library/Preferences/com.tarvolen.vpn.plist"

# Starts the host and waits for its window; sets $pid and $window.
start_host() {
  "$host" >"$WORK/out" 2>"$WORK/err" &
  pid=$!
  step "host started (pid $pid)"
  window=""
  local deadline=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$deadline" ]; do
    window="$(xdotool search --name '^Tarvolen VPN$' 2>/dev/null | head -n 1 || true)"
    if [ -n "$window" ]; then
      step "window $window appeared"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || fail "the host ended before its window appeared"
    grep -q "no display; running headless" "$WORK/err" && fail "the host could not connect to $DISPLAY"
    sleep 0.1
  done
  fail "no window titled \"Tarvolen VPN\" appeared within 120 s"
}

# Waits until xwininfo of the window shows every pattern given; prints what it saw.
wait_for_geometry() {
  local info=""
  local deadline=$((SECONDS + 10))
  while :; do
    info="$(xwininfo -id "$window")"
    local all=1
    for pattern in "$@"; do grep -q "$pattern" <<<"$info" || all=0; done
    [ "$all" -eq 1 ] && break
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.1
  done
  echo "$info"
  for pattern in "$@"; do grep -q "$pattern" <<<"$info" || fail "the window does not show \"$pattern\""; done
  step "the window shows $*"
}

# Closes the window as the desktop would: the close request the window's owner
# answers (not a destroy from another client, which no desktop does to a live
# window); the host must end with status 0.
close_and_wait() {
  "$closer" "$window" || fail "the close request was not sent"
  step "close request sent"
  local deadline=$((SECONDS + 30))
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the host did not end within 30 s after its window closed"
  local status=0
  wait "$pid" || status=$?
  step "host ended with status $status"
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
step "the minimum size is 400 by 600"
xdotool windowmove "$window" 123 45
step "window moved"
saved=0
deadline=$((SECONDS + 10))
while [ "$SECONDS" -lt "$deadline" ]; do
  if [ -f "$defaults" ] && grep -aq "123 45 1100 720" "$defaults"; then saved=1; break; fi
  sleep 0.1
done
[ "$saved" -eq 1 ] || fail "the moved frame was not saved in the defaults"
step "the moved frame is saved"
close_and_wait

# Second run: the saved frame comes back.
start_host
wait_for_geometry "Absolute upper-left X:  123" "Absolute upper-left Y:  45" "Width: 1100" "Height: 720"
close_and_wait
pid=""
step "PASS"
echo "PASS"
