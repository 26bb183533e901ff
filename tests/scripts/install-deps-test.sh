#!/usr/bin/env bash
# scripts/install-deps by purpose, through its --list: a till's lists (build, run) hold no
# test peer, the simulated run's peers are among the tests', every list together is what the
# tests need, and an unknown list is refused.
set -euo pipefail
deps="$(dirname "$0")/../../scripts/install-deps"
failed=0

till=$("$deps" --list build run)
simulated=$("$deps" --list simulated)
test_peers=$("$deps" --list test)
every=$("$deps" --list)

# Peers that have no business on a till: the virtual reader stands beside the real one in
# pcscd, chrony replaces the system's time daemon, the others are test tools.
for peer in vsmartcard-vpcd chrony wrk clang-14 libclang-rt-14-dev clang-format-14 xvfb xdotool imagemagick \
  libgtest-dev libgmock-dev libbenchmark-dev zbar-tools; do
  if grep -qx "$peer" <<< "$till"; then
    echo "a till's lists hold the test peer $peer" >&2
    failed=1
  fi
  if ! grep -qx "$peer" <<< "$test_peers"; then
    echo "the test list lacks $peer" >&2
    failed=1
  fi
done
# What a till runs on: the card reader's service and the build.
for needed in pcscd tzdata qt6-base-dev libpcsclite-dev cmake; do
  grep -qx "$needed" <<< "$till" || { echo "a till's lists lack $needed" >&2; failed=1; }
done
for peer in $simulated; do
  grep -qx "$peer" <<< "$test_peers" || { echo "the simulated peer $peer is not in the test list" >&2; failed=1; }
done
if [[ $every != "$("$deps" --list build run simulated test)" ]]; then
  echo "no list named is not every list" >&2
  failed=1
fi
if output=$("$deps" --list build bogus 2>&1); then
  echo "an unknown list was accepted" >&2
  failed=1
elif [[ $output != *'no list "bogus"'* ]]; then
  echo "an unknown list was refused without naming it: $output" >&2
  failed=1
fi
exit $failed
