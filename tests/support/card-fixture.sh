#!/usr/bin/env bash
# Fixture of the card tests: "start" runs pcscd (when none runs) with the virtual reader
# and the card simulator, and waits until the reader holds the card; "stop" ends what
# "start" began. State lives in the folder given as the second argument.
set -euo pipefail
action=$1
state=$2
cardsim=${3:-}
mkdir -p "$state"

# The process still exists and is not a zombie left for a parent that does not reap.
alive() {
  local stat
  stat=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $stat != Z* ]]
}

# A live process of that name.
running() {
  local pid
  for pid in $(pgrep -x "$1"); do
    alive "$pid" && return 0
  done
  return 1
}

case $action in
start)
  if ! running pcscd; then
    mkdir -p /run/pcscd
    pcscd --foreground < /dev/null > "$state/pcscd.log" 2>&1 &
    echo $! > "$state/pcscd.pid"
  fi
  rm -f "$state/control"
  mkfifo "$state/control"
  # The simulator reads control lines from the fifo; a writer held open keeps it alive.
  sleep infinity > "$state/control" 2> /dev/null &
  echo $! > "$state/holder.pid"
  "$cardsim" --taxcore-key-out "$state/taxcore-key.pem" ${ORVANE_CARDSIM_ARGS:-} < "$state/control" > "$state/cardsim.log" 2>&1 &
  echo $! > "$state/cardsim.pid"
  for _ in $(seq 1 100); do
    if grep -q "card inserted" "$state/cardsim.log" 2>/dev/null; then
      exit 0
    fi
    sleep 0.1
  done
  echo "the simulated card did not reach the virtual reader" >&2
  cat "$state/cardsim.log" "$state/pcscd.log" >&2 2>/dev/null || true
  exit 1
  ;;
stop)
  # Ends what "start" began and waits for those processes (by pid) to be gone, so that a
  # following start never meets a dying pcscd and leans on it.
  pids=()
  for name in cardsim holder pcscd; do
    if [[ -f $state/$name.pid ]]; then
      pid=$(cat "$state/$name.pid")
      kill "$pid" 2>/dev/null && pids+=("$pid")
      rm -f "$state/$name.pid"
    fi
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do
      alive "$pid" || break
      sleep 0.1
    done
    if alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      for _ in $(seq 1 20); do
        alive "$pid" || break
        sleep 0.1
      done
    fi
  done
  rm -f "$state/control"
  ;;
esac
