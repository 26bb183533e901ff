#!/usr/bin/env bash
# Passes when the shared library given exports exactly one symbol of its own:
# VeltraPluginRegisterWithRegistrar.
set -euo pipefail
symbols=$(nm -D --defined-only "$1" | awk '{print $3}')
if [[ $symbols != "VeltraPluginRegisterWithRegistrar" ]]; then
  echo "libveltra.so exports more or other than VeltraPluginRegisterWithRegistrar:" >&2
  printf '%s\n' "$symbols" >&2
  exit 1
fi
