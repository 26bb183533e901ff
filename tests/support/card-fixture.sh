#!/usr/bin/env bash
# Fixture of the card tests: "start" runs pcscd (when none runs) with the virtual reader
# and the card simulator, and waits until the reader holds the card; "stop" ends what
# "start" began. "pcscd-stop" ends the pcscd that this fixture started, with the signal
# given as the third argument (TERM when none), and waits until it is gone; "pcscd-start"
# starts it again as "start" does, and the simulator finds the reader by itself. State
# lives in the folder given as the second argument: besides the processes' files,
# taxcore-key.pem and card-ca.pem (what the simulated TaxCore opens packages and checks
# card certificates with) and taxcore-port, the loopback port the card's certificate names
# as its TaxCore address (https://localhost:PORT), for `taxcoresim --port`.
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

# Waits up to 10 s for the process to be gone.
gone() {
  for _ in $(seq 1 100); do
    alive "$1" || return 0
    sleep 0.1
  done
  return 1
}

# The pid of the state folder's pid file for NAME while that process lives and still runs
# one of the programs given (a pid the system gave to another program is no longer ours);
# nothing otherwise.
recorded() {
  local name=$1 pid comm program
  shift
  [[ -f $state/$name.pid ]] || return 1
  pid=$(cat "$state/$name.pid")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  alive "$pid" || return 1
  comm=$(ps -o comm= -p "$pid" 2>/dev/null) || return 1
  for program in "$@"; do
    if [[ $comm == "$program" ]]; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

# Ends what an earlier "start" of this state folder began (the simulated card, the fifo's
# holder, pcscd) and waits for each to be gone, so that a following start never meets a
# dying pcscd or a second card in the virtual reader. Only then are the pid files removed.
end_started() {
  local pids=() pid
  # A holder or simulator still opening the fifo runs as this script's fork until it does.
  local fork
  fork=$(basename "$0")
  fork=${fork:0:15}
  for pid in $(recorded cardsim cardsim "$fork" bash) $(recorded holder sleep "$fork" bash) \
    $(recorded pcscd pcscd); do
    kill "$pid" 2>/dev/null && pids+=("$pid")
  done
  for pid in "${pids[@]}"; do
    if ! gone "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      gone "$pid" || true
    fi
    if [[ $(cat /run/pcscd/pcscd.pid 2>/dev/null) == "$pid" ]]; then
      rm -f /run/pcscd/pcscd.pid /run/pcscd/pcscd.comm
    fi
  done
  rm -f "$state/cardsim.pid" "$state/holder.pid" "$state/pcscd.pid" "$state/control"
}

# pcscd with the virtual reader of /etc/reader.conf.d/vpcd, when none runs.
start_pcscd() {
  if ! running pcscd; then
    # With no live pcscd, a pid file left by a killed one is stale; pcscd would refuse to
    # start while its pid still names a zombie that nothing reaps.
    rm -f /run/pcscd/pcscd.pid /run/pcscd/pcscd.comm
    mkdir -p /run/pcscd
    # The virtual reader's ports lie in the kernel's range of outgoing ports: while another
    # connection holds one, pcscd runs without the reader, so it is started again.
    local pid
    for _ in $(seq 1 10); do
      : > "$state/pcscd-start.log"
      pcscd --foreground < /dev/null > "$state/pcscd-start.log" 2>&1 &
      pid=$!
      echo $pid > "$state/pcscd.pid"
      for _ in $(seq 1 100); do
        [[ -S /run/pcscd/pcscd.comm ]] && break
        sleep 0.1
      done
      sleep 0.3
      if ! grep -q "Could not initialize connection to virtual ICC" "$state/pcscd-start.log"; then
        # Later lines go on into the start log, which pcscd keeps writing.
        return 0
      fi
      cat "$state/pcscd-start.log" >> "$state/pcscd.log"
      kill "$pid" 2>/dev/null || true
      gone "$pid" || true
      rm -f "$state/pcscd.pid"
      sleep 1
    done
    echo "pcscd could not open the virtual reader's ports" >&2
    return 1
  fi
}

# A loopback port nothing listens on, below the kernel's range of outgoing ports.
free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

case $action in
start)
  # A start before the stop of an earlier one (a repeated run, a run stopped before its
  # clean-up) would otherwise leave that one's card in the reader beside the new one.
  end_started
  : > "$state/pcscd.log"
  taxcore_port=$(free_port)
  echo "$taxcore_port" > "$state/taxcore-port"
  start_pcscd
  rm -f "$state/control"
  mkfifo "$state/control"
  # The simulator reads control lines from the fifo; a writer held open keeps it alive, and
  # the simulator ends once the fifo has no writer left.
  sleep infinity > "$state/control" 2> /dev/null &
  echo $! > "$state/holder.pid"
  "$cardsim" --taxcore-key-out "$state/taxcore-key.pem" --card-ca-out "$state/card-ca.pem" \
    --taxcore-url "https://localhost:$taxcore_port" ${ORVANE_CARDSIM_ARGS:-} < "$state/control" > "$state/cardsim.log" 2>&1 &
  echo $! > "$state/cardsim.pid"
  for _ in $(seq 1 100); do
    if grep -q "card inserted" "$state/cardsim.log" 2>/dev/null; then
      exit 0
    fi
    sleep 0.1
  done
  echo "the simulated card did not reach the virtual reader" >&2
  cat "$state/cardsim.log" "$state/pcscd.log" "$state/pcscd-start.log" >&2 2>/dev/null || true
  exit 1
  ;;
stop)
  end_started
  ;;
pcscd-stop)
  # Only the pcscd this fixture started: another one belongs to someone else.
  if [[ ! -f $state/pcscd.pid ]]; then
    echo "no pcscd of this fixture runs" >&2
    exit 3
  fi
  pid=$(cat "$state/pcscd.pid")
  rm -f "$state/pcscd.pid"
  kill "-${3:-TERM}" "$pid"
  gone "$pid"
  # A killed pcscd leaves its pid file and socket behind, and its zombie (which nobody may
  # reap here) would pass the next pcscd's check for a running one: clean up for it.
  if [[ $(cat /run/pcscd/pcscd.pid 2>/dev/null) == "$pid" ]]; then
    rm -f /run/pcscd/pcscd.pid /run/pcscd/pcscd.comm
  fi
  ;;
pcscd-start)
  # Until the card is back in the reader: a pcscd started right after one was killed can
  # find the virtual reader's port still held and run without the reader; it is started
  # again then.
  for _ in $(seq 1 10); do
    inserted=$(grep -c "card inserted" "$state/cardsim.log" 2>/dev/null || true)
    : > "$state/pcscd-start.log"
    pcscd --foreground < /dev/null > "$state/pcscd-start.log" 2>&1 &
    pid=$!
    echo $pid > "$state/pcscd.pid"
    for _ in $(seq 1 50); do
      if (($(grep -c "card inserted" "$state/cardsim.log" 2>/dev/null || true) > inserted)); then
        cat "$state/pcscd-start.log" >> "$state/pcscd.log"
        # The simulator is in the reader; pcscd marks the card present at its next status
        # poll of the reader (every 400 ms), and a connection before that finds no card.
        sleep 1
        exit 0
      fi
      grep -q "Could not initialize connection to virtual ICC" "$state/pcscd-start.log" && break
      sleep 0.1
    done
    cat "$state/pcscd-start.log" >> "$state/pcscd.log"
    kill "$pid" 2>/dev/null || true
    gone "$pid" || true
    rm -f "$state/pcscd.pid"
    if [[ $(cat /run/pcscd/pcscd.pid 2>/dev/null) == "$pid" ]]; then
      rm -f /run/pcscd/pcscd.pid /run/pcscd/pcscd.comm
    fi
    sleep 1
  done
  echo "the simulated card did not come back to the virtual reader" >&2
  exit 1
  ;;
esac
