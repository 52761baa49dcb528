#!/usr/bin/env bash
# Runs every libFuzzer target (or those named in FUZZ_TARGETS) for FUZZ_SECONDS each, one process
# at a time, then minimises what it found.
#
#   fuzz/run.sh BUILD_DIR
#
# New inputs go to BUILD_DIR/corpus/<target>; the seed corpora in fuzz/corpus are only read.
# Findings (crashes, allocations over the limit, time-outs) go to BUILD_DIR/findings/<target>,
# each with a minimised copy "min-*". A fixed finding's minimised input belongs in
# fuzz/corpus/<target>/ next to its fix, so that every test run replays it.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: fuzz/run.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-60}
# An allocation above 256 MiB from an input under 1 MiB is a finding.
limits=(-malloc_limit_mb=256 -rss_limit_mb=2048 -timeout=20 -max_len=${FUZZ_MAX_LEN:-65536})
replay="$build/fuzz/vesk_fuzz_replay"
targets=${FUZZ_TARGETS:-$("$replay" --list)}
mkdir -p "$build/logs"
summary="$build/logs/summary.md"
echo "| target | seconds | executions | cov | ft | corpus | findings |" > "$summary"
echo "|---|---|---|---|---|---|---|" >> "$summary"

for t in $targets; do
  bin="$build/fuzz/fuzz_$t"
  corpus=("$build/corpus/$t")
  for dir in $("$replay" --corpora "$t"); do
    [ -d "fuzz/corpus/$dir" ] && corpus+=("fuzz/corpus/$dir")
  done
  findings="$build/findings/$t"
  mkdir -p "${corpus[0]}" "$findings"
  log="$build/logs/$t.log"
  stamp="$build/logs/$t.started"
  touch "$stamp"
  rm -f "$build/logs/$t.findings"
  echo "== $t: ${seconds}s"
  # Fork mode with one job: one fuzzing process at a time that carries on past a finding, so a
  # known fault does not hide the ones behind it.
  "$bin" -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 -max_total_time="$seconds" \
    "${limits[@]}" -dict=fuzz/vesk.dict -artifact_prefix="$findings/" -print_final_stats=1 \
    "${corpus[@]}" > "$log" 2>&1
  # The last status line of the run: executions, coverage and corpus size.
  stats=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -1)
  execs=$(sed -nE 's/^#([0-9]+): .*/\1/p' <<< "$stats")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<< "$stats")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<< "$stats")
  corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<< "$stats")
  # One minimised input per distinct failure: the first line that names it (our own check's
  # message or the sanitizer's summary), numbers aside.
  found=0
  declare -A seen=()
  for artifact in "$findings"/crash-* "$findings"/oom-* "$findings"/timeout-* "$findings"/leak-*; do
    [ "$artifact" -nt "$stamp" ] || continue  # found by this run
    found=$((found + 1))
    signature=$("$bin" "${limits[@]}" "$artifact" 2>&1 | grep -m1 -E '^fuzz target |^SUMMARY: |ERROR: libFuzzer: (out-of-memory|timeout|malloc)' || true)
    # Numbers (sizes, offsets, rows) vary between inputs of one fault.
    signature=$(sed -E 's/0x[0-9a-f]+|[0-9]+/N/g' <<< "${signature:-unknown}" | cut -c1-120)
    [ -n "${seen[$signature]:-}" ] && continue
    seen[$signature]=1
    min="$findings/min-$(basename "$artifact")"
    "$bin" -minimize_crash=1 -max_total_time=30 "${limits[@]}" -exact_artifact_path="$min" "$artifact" \
      >> "$build/logs/$t.minimise.log" 2>&1 || true
    [ -f "$min" ] || cp "$artifact" "$min"
    echo "$signature  ($(basename "$min"))" >> "$build/logs/$t.findings"
  done
  unset seen
  echo "   executions ${execs:-?}, cov ${cov:-?}, ft ${ft:-?}, corpus ${corp:-?}, findings $found"
  echo "| $t | $seconds | ${execs:-?} | ${cov:-?} | ${ft:-?} | ${corp:-?} | $found |" >> "$summary"
done
echo "summary: $summary"
