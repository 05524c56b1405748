#!/usr/bin/env bash
# A running demo in one command: a mosquitto broker on 127.0.0.1:1884, the forwarder and
# device simulator on 127.0.0.1:8194 (where Lumivar's built-in forwarder points), and Lumivar
# with the sample view imported. Ctrl-C stops everything.
#
# Usage: scripts/demo.sh LUMIVAR_BINARY [FORWARDER_SIM_BINARY [SAMPLE_VIEW_ARCHIVE]]
#
# By default it all runs on this machine's loopback, so that the browser of the person at the
# machine opens the viewer at http://127.0.0.1:8149/. Every program listens on 127.0.0.1 only,
# and discovery (Lumivar's and the simulator's announcements) stays on the loopback interface
# (LUMIVAR_DISCOVERY_INTERFACES=lo): nothing reaches the network.
#
# Environment:
#   LUMIVAR_DEMO_ISOLATED=1   run in a private network namespace instead (scripts/isolated), for
#                             shared machines: no port of the host is taken, but only programs
#                             started inside that namespace reach it, such as Lumivar's own
#                             window or a browser given in LUMIVAR_DEMO_BROWSER.
#   LUMIVAR_DEMO_BROWSER=CMD  inside the namespace, start CMD with the viewer's address as its
#                             last argument, e.g. "chromium --no-sandbox --user-data-dir=/tmp/b".
#   LUMIVAR_DEMO_DIR=DIR      working directory (kept afterwards); default: a temporary one.
#   LUMIVAR_DEMO_ARGS="..."   extra arguments for Lumivar.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

if [ $# -lt 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  [ $# -ge 1 ] && exit 0 || exit 2
fi

abs() {
  if [ -d "$(dirname "$1")" ]; then
    (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")")
  else
    echo "$1"
  fi
}
lumivar=$(abs "$1")
build_dir=$(dirname "$(dirname "$lumivar")")
sim=$(abs "${2:-$build_dir/tools/forwarder-sim/forwarder-sim}")
archive=${3:-$build_dir/tools/sample-view/sample-view.zip}
[ -e "$archive" ] && archive=$(abs "$archive")

for program in "$lumivar" "$sim"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build first (make build)" >&2
    exit 1
  fi
done

if [ "${LUMIVAR_DEMO_ISOLATED:-0}" = 1 ] && [ -z "${LUMIVAR_DEMO_INSIDE:-}" ]; then
  exec "$here/isolated" env LUMIVAR_DEMO_INSIDE=1 "$0" "$lumivar" "$sim" "$archive"
fi

BROKER_PORT=1884
FORWARDER_PORT=8194
APP_PORT=8149
DEVICE=sim-chiller-01

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

if [ -z "${LUMIVAR_DEMO_INSIDE:-}" ]; then
  for port in $BROKER_PORT $FORWARDER_PORT $APP_PORT; do
    if port_taken "$port"; then
      echo "demo: port $port on 127.0.0.1 is in use; stop what holds it, or run in a private network namespace (make demo ISOLATED=1)" >&2
      exit 1
    fi
  done
fi

if [ -n "${LUMIVAR_DEMO_DIR:-}" ]; then
  work=$LUMIVAR_DEMO_DIR
  mkdir -p "$work"
  keep_work=1
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/lumivar-demo.XXXXXX")
  keep_work=0
fi
mkdir -p "$work/app" "$work/broker"

pids=()
stopping=0
stop_all() {
  [ "$stopping" = 1 ] && return
  stopping=1
  trap - INT TERM
  echo
  echo "demo: stopping"
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "$keep_work" = 0 ]; then
    rm -rf "$work"
  else
    echo "demo: logs and data kept in $work"
  fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM

wait_for_port() { # port name pid log
  local tries=0
  until port_taken "$1"; do
    if ! kill -0 "$3" 2>/dev/null; then
      echo "demo: $2 ended; its output:" >&2
      cat "$4" >&2
      exit 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then
      echo "demo: $2 does not answer on port $1; its output:" >&2
      cat "$4" >&2
      exit 1
    fi
    sleep 0.1
  done
}

# The broker.
{
  echo "listener $BROKER_PORT 127.0.0.1"
  echo "allow_anonymous true"
  echo "persistence false"
  # As root (also the mapped root of the namespace) mosquitto would switch to a user of its own.
  [ "$(id -u)" = 0 ] && echo "user root"
} >"$work/broker/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/broker/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
wait_for_port $BROKER_PORT mosquitto "${pids[-1]}" "$work/mosquitto.log"

# The forwarder and its devices, announced on loopback only.
"$sim" --http-port $FORWARDER_PORT --broker "127.0.0.1:$BROKER_PORT" \
  --announce-interface 127.0.0.1 --vorlan >"$work/forwarder-sim.log" 2>&1 &
pids+=($!)
wait_for_port $FORWARDER_PORT forwarder-sim "${pids[-1]}" "$work/forwarder-sim.log"

# Lumivar: in its window when there is a display, in backend mode otherwise.
# shellcheck disable=SC2086
(cd "$work/app" && LUMIVAR_LISTEN=127.0.0.1:$APP_PORT LUMIVAR_DISCOVERY_INTERFACES=lo \
  exec "$here/run.sh" "$lumivar" ${LUMIVAR_DEMO_ARGS:-}) >"$work/lumivar.log" 2>&1 &
pids+=($!)
wait_for_port $APP_PORT lumivar "${pids[-1]}" "$work/lumivar.log"

# The sample view: built beside the binary, or zipped here from its sources.
if [ ! -f "$archive" ]; then
  archive="$work/sample-view.zip"
  (cd "$root/tools/sample-view" &&
    cmake -E tar cf "$archive" --format=zip index.html style.css app.js protocol.js view-info.json)
fi
reply=$(curl -sS -w '\n%{http_code}' -F "file=@$archive" "http://127.0.0.1:$APP_PORT/api/v1/views" 2>&1 || true)
http_status=${reply##*$'\n'}
reply=${reply%$'\n'*}
if [[ "$reply" == *'"success":true'* ]]; then
  imported="Imported the sample view."
elif [[ "$reply" == *"file already exists"* ]]; then
  imported="The sample view was imported before."
else
  imported="Could not import the sample view (status $http_status): ${reply:-empty reply}"
fi

where="in a private network namespace: only programs started inside it reach these addresses"
[ -z "${LUMIVAR_DEMO_INSIDE:-}" ] && where="on this machine's loopback"
cat <<EOF

Lumivar demo is running $where.
  $imported
  Viewer:           http://127.0.0.1:$APP_PORT/
                    choose the server "Lumivar forwarder simulator (127.0.0.1)" and the
                    device "模拟冷水机组 1 ($DEVICE)" in the top bar
  The view alone:   http://127.0.0.1:$APP_PORT/view/?uuid=$DEVICE&server=127.0.0.1:$BROKER_PORT
  Forwarder:        http://127.0.0.1:$FORWARDER_PORT/mqtt_list   (broker 127.0.0.1:$BROKER_PORT)
  Logs:             $work
Press Ctrl-C to stop.
EOF

if [ -n "${LUMIVAR_DEMO_INSIDE:-}" ] && [ -n "${LUMIVAR_DEMO_BROWSER:-}" ]; then
  # shellcheck disable=SC2086
  $LUMIVAR_DEMO_BROWSER "http://127.0.0.1:$APP_PORT/" >"$work/browser.log" 2>&1 &
  pids+=($!)
fi

# Runs until Ctrl-C, or until one of the programs ends by itself.
set +e
wait -n "${pids[@]}"
status=$?
[ "$stopping" = 0 ] && echo "demo: a program ended (status $status); see the logs in $work" >&2
exit "$status"
