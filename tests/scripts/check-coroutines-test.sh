#!/usr/bin/env bash
# scripts/check-coroutines on a copy of the tree: it passes on the tree as it is, fails on
# each planted co_await expression that holds a lambda, a std::function temporary or a
# braced initializer, naming the file, the line and the kind, and lets the named forms pass.
set -euo pipefail
tree_folders=(src tests tools plugin)
# shellcheck source-path=SCRIPTDIR source=tree-copy.sh
source "$(dirname "$0")/tree-copy.sh"

fresh_copy
"$repo/scripts/check-coroutines" "$work/tree" > /dev/null

failed=0
# file to plant into | code (\n: a line break) | kind the report must name, or "-" when it must pass
while IFS='|' read -r file code kind; do
  fresh_copy
  line=$(($(wc -l < "$work/tree/$file") + 2))
  printf '\nTask<> planted()\n{\n%b\n}\n' "$code" >> "$work/tree/$file"
  line=$((line + 2))
  if output=$("$repo/scripts/check-coroutines" "$work/tree" 2>&1); then
    if [[ $kind != - ]]; then
      echo "not caught: $code in $file" >&2
      failed=1
    fi
  elif [[ $kind == - ]]; then
    echo "caught though it is named: $code in $file" >&2
    echo "$output" >&2
    failed=1
  elif [[ $output != *"$file:$line: a co_await expression holds $kind"* ]]; then
    echo "caught without naming it ($file:$line, $kind): $code" >&2
    echo "$output" >&2
    failed=1
  fi
done <<'CASES'
src/taxcore/OutboxSyncService.cpp|    co_await runAlone(m_syncing, "a", "b", [this] { return runPass(); });|a lambda
src/async/Async.h|    const auto id = co_await runOnWorker(\n        [] { return 1; });|a lambda
tests/async/AsyncTest.cpp|    co_await f(1, [&x](int y) mutable { x = y; });|a lambda
plugin/veltra/src/HttpReply.cpp|    co_await run(std::function<Task<>()>(job));|a std::function temporary
tools/cardsim/main.cpp|    co_await run(std::function<void()>{});|a std::function temporary
src/services/errors/ErrorLogService.cpp|    co_await logError("c", "m", ErrorLogDetails{.errorCode = "x"});|a braced initializer
src/base/Text.cpp|    co_await take({1, 2, 3});|a braced initializer
tests/support/RunTask.h|    if (co_await check(Options{})) {\n    }|a braced initializer
src/taxcore/OutboxSyncService.cpp|    auto pass = [this] { return runPass(); };\n    auto running = runAlone(m_syncing, "a", "b", pass);\n    co_await running;|-
src/base/Text.cpp|    co_await tasks[2];\n    if (!co_await probing) {\n        auto later = [] {};\n    }|-
src/base/Text.cpp|    auto job = [&]() -> Task<> { co_await step; };\n    co_await pending; // co_await f([] {});|-
src/base/Text.cpp|    co_await log("co_await f([] {}) and {braces}");|-
tests/async/AsyncTest.cpp|    co_await f([] {}); // check-coroutines: probe|-
CASES
exit $failed
