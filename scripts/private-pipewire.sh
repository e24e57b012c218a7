# Sourced by the end-to-end test: a private PipeWire with its PulseAudio
# server, in a folder of its own, reachable only through the sockets there:
# a session bus of its own (dbus-daemon), pipewire, wireplumber with the
# hardware monitors (ALSA, V4L2, libcamera, Bluetooth) and the portal
# switched off, and pipewire-pulse; a null sink "beacon" whose monitor is the
# default source, as with the private PulseAudio server. Works as root too;
# HOME / XDG_* point into the folder so nothing of the user's is touched.
#
#   start_private_pipewire DIR [RATE]   starts it, exports PULSE_SERVER, sets
#                                       PRIVATE_PIPEWIRE_PIDS (every daemon),
#                                       PRIVATE_PIPEWIRE_PULSE_PID (the server clients
#                                       talk to), PRIVATE_PIPEWIRE_GRAPH_PID (pipewire)
#   stop_private_pipewire               stops every daemon it started (safe to call twice)

start_private_pipewire() {
  local dir=$1 rate=${2:-48000} tool
  for tool in pipewire pipewire-pulse wireplumber dbus-daemon pactl; do
    if ! command -v "$tool" >/dev/null; then
      echo "private-pipewire: $tool is not installed (scripts/install-deps brings it)" >&2
      return 1
    fi
  done
  mkdir -p "$dir/home" "$dir/runtime" "$dir/config/wireplumber/main.lua.d" \
    "$dir/config/wireplumber/bluetooth.lua.d" "$dir/config/pipewire/pipewire.conf.d"
  chmod 700 "$dir/runtime"
  cat >"$dir/config/wireplumber/main.lua.d/51-private.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
LUA
  echo 'bluez_monitor.enabled = false' >"$dir/config/wireplumber/bluetooth.lua.d/51-private.lua"
  # The system's configuration without the portal module (it would look for
  # the desktop's portal on the bus).
  sed '/{ name = libpipewire-module-portal/,/}/d' /usr/share/pipewire/pipewire.conf \
    >"$dir/config/pipewire/pipewire.conf"
  # The graph runs at the rate of the null sink, so nothing is resampled.
  cat >"$dir/config/pipewire/pipewire.conf.d/51-private.conf" <<CONF
context.properties = { default.clock.rate = $rate default.clock.allowed-rates = [ $rate ] }
CONF
  PRIVATE_PIPEWIRE_PIDS=
  export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config"
  export PIPEWIRE_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$dir/runtime/pulse"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
    </dev/null >"$dir/dbus.log" 2>&1 &
  PRIVATE_PIPEWIRE_PIDS="$!"
  local i
  for i in $(seq 1 100); do [ -S "$dir/bus" ] && break; sleep 0.02; done
  pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
  PRIVATE_PIPEWIRE_GRAPH_PID=$!
  PRIVATE_PIPEWIRE_PIDS="$! $PRIVATE_PIPEWIRE_PIDS"
  for i in $(seq 1 100); do [ -S "$dir/runtime/pipewire-0" ] && break; sleep 0.02; done
  wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
  PRIVATE_PIPEWIRE_PIDS="$! $PRIVATE_PIPEWIRE_PIDS"
  pipewire-pulse </dev/null >"$dir/pipewire-pulse.log" 2>&1 &
  PRIVATE_PIPEWIRE_PULSE_PID=$!
  PRIVATE_PIPEWIRE_PIDS="$! $PRIVATE_PIPEWIRE_PIDS"
  export PULSE_SERVER="unix:$dir/runtime/pulse/native"
  export PULSE_COOKIE="$dir/no-cookie"
  for i in $(seq 1 200); do
    if pactl info >/dev/null 2>&1; then
      if pactl load-module module-null-sink sink_name=beacon rate="$rate" channels=2 \
        sink_properties=device.description=Beacon >/dev/null 2>&1; then
        # WirePlumber stores the default once it has seen the source.
        for i in $(seq 1 200); do
          pactl set-default-source beacon.monitor >/dev/null 2>&1
          [ "$(pactl get-default-source 2>/dev/null)" = beacon.monitor ] && return 0
          sleep 0.05
        done
      fi
      break
    fi
    sleep 0.05
  done
  echo "private-pipewire: the servers did not come up; their logs:" >&2
  tail -n 20 "$dir"/*.log >&2 2>/dev/null || true
  stop_private_pipewire
  return 1
}

stop_private_pipewire() {
  local pid
  for pid in ${PRIVATE_PIPEWIRE_PIDS:-}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${PRIVATE_PIPEWIRE_PIDS:-}; do wait "$pid" 2>/dev/null || true; done
  PRIVATE_PIPEWIRE_PIDS=
}
