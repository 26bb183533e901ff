#!/usr/bin/env bash
# The card fixture run twice over one state folder, as `ctest --repeat` or a run stopped
# before its clean-up does: the second start ends what the first left running, so one
# simulated card is in the reader; and the simulated card ends by itself once its control
# fifo has no writer left. Runs inside the card fixture and leaves it started again.
set -euo pipefail
fixture=$1
state=$2
cardsim=$3

failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# The process exists and is not a zombie.
alive() {
  local stat
  stat=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $stat != Z* ]]
}

# Waits up to 10 s for the process to be gone.
gone() {
  for _ in $(seq 1 100); do
    alive "$1" || return 0
    sleep 0.1
  done
  return 1
}

pid_of() {
  cat "$state/$1.pid"
}

card_before=$(pid_of cardsim)
holder_before=$(pid_of holder)
alive "$card_before" || fail "the fixture's simulated card does not run"

# A start without a stop before it.
"$fixture" start "$state" "$cardsim" || fail "a second start did not bring the card into the reader"
alive "$card_before" && fail "the earlier simulated card ($card_before) still runs beside the new one"
alive "$holder_before" && fail "the earlier fifo holder ($holder_before) still runs"
card=$(pid_of cardsim)
[[ $card != "$card_before" ]] || fail "the start wrote no pid file of its own card"
alive "$card" || fail "the new simulated card does not run"

# The control fifo loses its last writer: the card leaves the reader and ends.
kill "$(pid_of holder)"
gone "$card" || fail "the simulated card ($card) still runs with nobody at its control fifo"
grep -q "control input closed" "$state/cardsim.log" || fail "the simulated card did not say why it ended"

# Back to a started fixture for the tests after this one.
"$fixture" start "$state" "$cardsim" || fail "the fixture did not start again"
alive "$(pid_of cardsim)" || fail "the fixture's simulated card does not run after the last start"

exit $failed
