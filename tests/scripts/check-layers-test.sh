#!/usr/bin/env bash
# scripts/check-layers on a copy of the tree: it passes on the tree as it is and fails on
# each planted include that breaks the layering, naming the file.
set -euo pipefail
tree_folders=(src tools)
# shellcheck source-path=SCRIPTDIR source=tree-copy.sh
source "$(dirname "$0")/tree-copy.sh"

fresh_copy
"$repo/scripts/check-layers" "$work/tree" > /dev/null

failed=0
# file to plant into | include line | text the report must hold
while IFS='|' read -r file line expected; do
  fresh_copy
  printf '%s\n' "$line" >> "$work/tree/$file"
  if output=$("$repo/scripts/check-layers" "$work/tree" 2>&1); then
    echo "not caught: $line in $file" >&2
    failed=1
  elif [[ $output != *"$expected"* ]]; then
    echo "caught without naming it: $line in $file" >&2
    echo "$output" >&2
    failed=1
  fi
done <<'CASES'
src/base/Text.cpp|#include "card/Pcsc.h"|src/base/Text.cpp: base (layer 1) includes card/Pcsc.h
src/services/time/TimeService.cpp|#include "server/Router.h"|services (layer 3) includes server/Router.h
src/card/Pcsc.cpp|#include "lifecycle/Initializer.h"|card (layer 4) includes lifecycle/Initializer.h
src/fiscal/Rounding.cpp|#include "async/Async.h"|value code includes the async plumbing
src/secure_element/Apdu.h|#include <QTimer>|src/secure_element/Apdu.h: value code includes <QTimer>
src/taxcore_format/AuditPackage.cpp|#include <QTcpSocket>|value code includes <QTcpSocket>
src/base/Json.cpp|#include <QFile>|value code includes <QFile>
src/http/RequestParser.cpp|#include <QCoroTask>|value code includes <QCoroTask>
src/server/Router.cpp|#include "support/RunTask.h"|includes the test fixture support/RunTask.h
tools/cardsim/core/ApduCard.cpp|#include <gtest/gtest.h>|the card simulator includes gtest/gtest.h
tools/taxcoresim/core/TaxCoreSim.cpp|#include "support/RunTask.h"|the TaxCore simulator includes support/RunTask.h
tools/taxcoresim/main.cpp|#include <gmock/gmock.h>|the TaxCore simulator includes gmock/gmock.h
CASES
exit $failed
