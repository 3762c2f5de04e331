#!/usr/bin/env bash
# Runs a command inside a private desktop session and ends the session after it:
#
#   scripts/desktop-session.sh CMD [ARGS...]
#
# The session is a virtual X display (Xvfb, its number chosen by the server), a session bus, the
# accessibility bus with its registry, and the openbox window manager. CMD runs with DISPLAY and
# DBUS_SESSION_BUS_ADDRESS naming them; the session never touches the machine's own display or
# buses. Every process the session started is ended by its process id when CMD ends (or the
# script is interrupted), and the script exits with CMD's status.
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: desktop-session.sh CMD [ARGS...]" >&2
  exit 2
fi
for tool in Xvfb dbus-daemon openbox /usr/libexec/at-spi-bus-launcher; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "desktop-session.sh: $tool is missing (run scripts/install-deps.sh)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/desktop-session.XXXXXX")
pids=()

# Every descendant of a process, deepest first, read from /proc.
descendants() {
  local p
  for p in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    descendants "$p"
    echo "$p"
  done
}

finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  local all=() p i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    all+=($(descendants "$p") "$p")
  done
  for p in "${all[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 50); do
    local alive=0
    for p in "${all[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && break
    sleep 0.05
  done
  for p in "${all[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
  exit $status
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

fail() {
  echo "desktop-session.sh: $*" >&2
  exit 2
}

# The display: Xvfb writes the number it took to the descriptor it is given.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 number <"$work/display" || fail "the X server did not start: $(tail -n 3 "$work/xvfb.log")"
export DISPLAY=":$number"

# The session bus.
cat >"$work/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
mkfifo "$work/bus"
dbus-daemon --config-file="$work/session.conf" --nofork --nopidfile --print-address=3 \
  3>"$work/bus" 2>"$work/dbus.log" &
pids+=($!)
read -r -t 20 address <"$work/bus" || fail "the session bus did not start"
export DBUS_SESSION_BUS_ADDRESS="$address"

# Settings stay in memory and files stay local: nothing else is started on the session's behalf.
export GSETTINGS_BACKEND=memory GIO_USE_VFS=local XDG_RUNTIME_DIR="$work"
unset AT_SPI_BUS_ADDRESS WAYLAND_DISPLAY NO_AT_BRIDGE

# The accessibility bus: the launcher owns org.a11y.Bus and starts the bus and its registry.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/a11y.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
      >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.05
done
[ "${ready:-0}" -eq 1 ] || fail "the accessibility bus did not start"

# The window manager, ready once it has claimed the screen's manager selection.
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; then
    wm=1
    break
  fi
  sleep 0.05
done
[ "${wm:-0}" -eq 1 ] || fail "the window manager did not start"

# In the background (its input kept) so that a signal ends the session at once, CMD included.
"$@" <&0 &
pids+=($!)
wait "$!"
