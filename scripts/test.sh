#!/usr/bin/env bash
# Every test: the host build, the host under AddressSanitizer+UBSan and under ThreadSanitizer,
# and the Windows cross build with its image checks. Stops at the first failing configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
passed=0
failed=0
for preset in host host-asan host-tsan windows; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -- -j "$jobs"
  log=$(mktemp)
  status=0
  ctest --preset "$preset" -j "$jobs" --timeout 600 2>&1 | tee "$log" || status=$?
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  rm -f "$log"
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
  if (( status != 0 )); then
    echo "$passed passed, $failed failed"
    exit "$status"
  fi
done
echo "$passed passed, $failed failed"
