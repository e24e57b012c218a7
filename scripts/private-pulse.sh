# Sourced by the end-to-end test and the demo: a private PulseAudio server
# in a folder of its own, reachable only through its socket there, with
# anonymous access, a null sink "beacon" whose monitor is the default source,
# and no D-Bus. Works as root too (as CI runs): pulseaudio then only warns,
# and HOME / XDG_* point into the folder so nothing of the user's is touched.
#
#   start_private_pulse DIR [RATE]   starts it, exports PULSE_SERVER, sets PRIVATE_PULSE_PID
#   stop_private_pulse               stops it (safe to call twice)

start_private_pulse() {
  local dir=$1 rate=${2:-48000}
  mkdir -p "$dir/home" "$dir/runtime" "$dir/config"
  chmod 700 "$dir/runtime"
  if ! command -v pulseaudio >/dev/null; then
    echo "private-pulse: pulseaudio is not installed (scripts/install-deps brings it)" >&2
    return 1
  fi
  HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config" \
    DBUS_SESSION_BUS_ADDRESS=disabled: \
    pulseaudio --daemonize=no --system=false -n --use-pid-file=false \
      --exit-idle-time=-1 --disallow-exit --disallow-module-loading=false \
      --log-target=file:"$dir/pulse.log" --log-level=notice \
      -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse.sock" \
      -L "module-null-sink sink_name=beacon rate=$rate channels=2 sink_properties=device.description=Beacon" \
      </dev/null >/dev/null 2>&1 &
  PRIVATE_PULSE_PID=$!
  export PULSE_SERVER="unix:$dir/pulse.sock"
  # No cookie, no autospawn: clients use the socket above and nothing else.
  export PULSE_COOKIE="$dir/no-cookie"
  local i
  for i in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then
      pactl set-default-source beacon.monitor >/dev/null
      return 0
    fi
    if ! kill -0 "$PRIVATE_PULSE_PID" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "private-pulse: the server did not come up; its log:" >&2
  cat "$dir/pulse.log" >&2 2>/dev/null || true
  stop_private_pulse
  return 1
}

stop_private_pulse() {
  if [ -n "${PRIVATE_PULSE_PID:-}" ]; then
    kill "$PRIVATE_PULSE_PID" 2>/dev/null || true
    wait "$PRIVATE_PULSE_PID" 2>/dev/null || true
    PRIVATE_PULSE_PID=
  fi
}
