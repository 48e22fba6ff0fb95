#!/usr/bin/env bash
# Every test: the host build, the host under AddressSanitizer+UBSan and under ThreadSanitizer,
# the Windows cross build with its image checks, and a bounded run of the descriptor fuzzer.
# Stops at the first failing configuration.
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

# The descriptor fuzzer for a bounded time, seeded with the catalogue's devices and the
# regression corpus; a crash fails the run and leaves the input that caused it.
echo "=== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -- -j "$jobs"
fuzz_dir=$(mktemp -d)
build/fuzz/tools/brk7sim/fuzz/brk7sim_fuzz_seeds "$fuzz_dir/seeds"
mkdir "$fuzz_dir/corpus" "$fuzz_dir/crashes"
# The fuzzer reports every new input; keep that in a log and show its summary.
if build/fuzz/tools/brk7sim/fuzz/brk7sim_descriptor_fuzzer -max_total_time=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$fuzz_dir/crashes/" \
    "$fuzz_dir/corpus" "$fuzz_dir/seeds" tools/brk7sim/fuzz/corpus >"$fuzz_dir/fuzz.log" 2>&1; then
  grep -E '^(Done|stat::)' "$fuzz_dir/fuzz.log" || tail -n 5 "$fuzz_dir/fuzz.log"
  passed=$((passed + 1))
  rm -rf "$fuzz_dir"
else
  tail -n 80 "$fuzz_dir/fuzz.log"
  failed=$((failed + 1))
  echo "the descriptor fuzzer failed; inputs in $fuzz_dir/crashes"
  echo "$passed passed, $failed failed"
  exit 1
fi
echo "$passed passed, $failed failed"
