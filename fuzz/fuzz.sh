#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer)
# and runs them on copies of their seed corpora: the run's target for the given number of
# seconds, then the table reader's target for a third of it.
#   fuzz/fuzz.sh [SECONDS]        (default 60)
# A crash or a broken invariant stops it with the offending input saved as crash-* in
# build-fuzz/findings/; the exit status is then non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz --target run_fuzzer table_fuzzer
work=build-fuzz/findings
corpus=build-fuzz/corpus
mkdir -p "$work" "$corpus" build-fuzz/table_corpus
cp -n fuzz/corpus/* "$corpus"/ 2>/dev/null || true
cp -n fuzz/table_corpus/* build-fuzz/table_corpus/ 2>/dev/null || true
cd "$work"
# Allocation stacks cost a third of an execution; a finding is replayed with them anyway.
# A quarantine of freed memory of 16 MB instead of 256 holds every array an execution frees
# (a late use of one is still caught) and runs 10 % faster with a fifth of the memory.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0:quarantine_size_mb=16}
../fuzz/run_fuzzer -max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=4096 \
  -dict=../../fuzz/dictionary.txt -print_final_stats=1 ../corpus 2>&1 | tail -n 25
../fuzz/table_fuzzer -max_total_time="$(( seconds / 3 > 10 ? seconds / 3 : 10 ))" -max_len=4096 \
  -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 ../table_corpus 2>&1 | tail -n 12
