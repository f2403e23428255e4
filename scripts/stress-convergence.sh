#!/usr/bin/env bash
# stress-convergence.sh <sync_tests binary> [runs per seed] [gtest filter]
#
# Runs every seed of the convergence suite (default: 200 times each) the way a loaded CI
# machine runs it: three copies of the suite at once, all pinned to two cores, each copy
# repeating the seeds. Prints per seed how many runs diverged (failed) and the total, and keeps
# the output of every copy that saw a failure; there each failure carries the sync log lines of
# every installation (BRIMWALD_CONVERGENCE_LOG) and the line to repeat its seed alone.
# Started by `scripts/test --stress-convergence`; not part of the test suite.
set -euo pipefail
BIN="$1"
RUNS="${2:-200}"
FILTER="${3:-Seeds/Convergence.*}"
COPIES=3
REPEAT=$(( (RUNS + COPIES - 1) / COPIES ))
OUT="$(dirname "$BIN")/stress-convergence/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$OUT"

PIN=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then PIN=(taskset -c 0,1); fi
echo "Convergence stress: $FILTER, $COPIES copies at once${PIN:+ on cores 0,1}, $REPEAT repeats each ($((COPIES * REPEAT)) runs per seed)"
echo "Output: $OUT"

START=$(date +%s)
PIDS=()
for copy in $(seq 1 "$COPIES"); do
  mkdir -p "$OUT/tmp$copy"
  TMPDIR="$OUT/tmp$copy" BRIMWALD_CONVERGENCE_LOG=1 "${PIN[@]}" "$BIN" --gtest_filter="$FILTER" \
    --gtest_repeat="$REPEAT" >"$OUT/copy$copy.log" 2>&1 &
  PIDS+=($!)
done
STATUS=0
for copy in $(seq 1 "$COPIES"); do
  rc=0
  wait "${PIDS[$((copy - 1))]}" || rc=$?
  rmdir "$OUT/tmp$copy" 2>/dev/null || true
  # A copy that ended otherwise than by failed tests (a crash, a hang cut off) is reported.
  if [ "$rc" -ne 0 ] && ! grep -q '^\[  FAILED  \] .* ([0-9]* ms)$' "$OUT/copy$copy.log"; then
    echo "copy $copy ended with status $rc: $OUT/copy$copy.log"
    STATUS=1
  fi
done

# One line per finished run: "[       OK ] Seeds/Convergence.Test/<seed> (n ms)" or
# "[  FAILED  ] Seeds/Convergence.Test/<seed>, where GetParam() = ... (n ms)".
RESULTS="$OUT/results"
cat "$OUT"/copy*.log | sed -nE \
  -e 's/^\[       OK \] [^ ]*\/([^/ ,]+) \([0-9]+ ms\)$/\1 ok/p' \
  -e 's/^\[  FAILED  \] [^ ]*\/([^/ ,]+), .*\([0-9]+ ms\)$/\1 diverged/p' >"$RESULTS"
sort "$RESULTS" | awk '
  function report() { if (seed != "") printf "  %-32s %4d runs, %d diverged\n", seed, runs, bad }
  $1 != seed { report(); seed = $1; runs = 0; bad = 0 }
  { runs++; if ($2 == "diverged") bad++ }
  END { report() }'
TOTAL=$(wc -l <"$RESULTS")
DIVERGED=$(grep -c ' diverged$' "$RESULTS" || true)
SEEDS=$(cut -d' ' -f1 "$RESULTS" | sort -u | wc -l)
echo "Convergence stress: $TOTAL runs of $SEEDS seeds in $(( ($(date +%s) - START + 59) / 60 )) min, $DIVERGED diverged"
[ "$DIVERGED" -eq 0 ] || STATUS=1
rm -f "$RESULTS"
for copy in $(seq 1 "$COPIES"); do
  grep -q 'FAILED' "$OUT/copy$copy.log" || rm -f "$OUT/copy$copy.log"
done
rmdir "$OUT" 2>/dev/null || true
exit "$STATUS"
