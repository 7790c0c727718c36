#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan and UBSan) and runs each for the given
# number of seconds: scripts/fuzz.sh [seconds-per-target] [target...] (default 60 seconds, every
# target). Each target starts from its committed seeds (fuzz/corpus/<target>/) plus the small
# files of tests/data; what libFuzzer adds goes to build/fuzz/corpus/<target>/ (not in git),
# and a crashing input is kept as build/fuzz/findings/<target>/crash-*. Fix the finding, then
# copy the input into fuzz/corpus/<target>/ so that the replay tests keep checking it.
#
# By default the targets run one after the other and the first finding stops the script.
# FUZZ_PARALLEL=1 runs them side by side, one process each, and waits for all of them; the
# exit code is then that of the first target (in the order given) that found something.
# Either way each target ends with one summary line: its executions, the CPU seconds of its
# fuzzer process (user + system, which is what counts on a shared machine, not wall time) and
# its findings (the artifacts it wrote: crash-, leak-, timeout-, oom-, slow-unit-). To keep to
# a few cores, wrap the script: `taskset -c 10-14 nice -n 10 scripts/fuzz.sh ...` (the
# fuzzers inherit both). On a busy machine a niced fuzzer gets much less than its wall time
# in CPU time: FUZZ_CPU=1 makes the seconds a budget of CPU seconds per target instead (each
# fuzzer is interrupted once it has used them). FUZZ_ARGS adds libFuzzer flags to every run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all_targets=(query_compiler scan_differential range_differential compressed_readers table_text_parsers glob_pattern)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

# Debian's clang 19: libFuzzer and the sanitizer runtimes come with libclang-rt-19-dev, and
# its C++23 support reads libstdc++'s <expected> (clang 14, the default `clang`, cannot).
clang_c=${CLANG:-clang-19}
clang_cxx=${CLANGXX:-clang++-19}
if [ -z "${CLANGXX:-}" ] && ! dpkg -s clang-19 libclang-rt-19-dev >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends \
    clang-19 libclang-rt-19-dev zstd
fi
# FUZZ_SKIP_BUILD=1 runs the targets as they were last built (while another build goes on).
if [ -z "${FUZZ_SKIP_BUILD:-}" ]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJOLVAN_BUILD_PYTHON=OFF \
    -DJOLVAN_BUILD_TESTS=OFF -DJOLVAN_FUZZ=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCMAKE_C_COMPILER="$clang_c" -DCMAKE_CXX_COMPILER="$clang_cxx" >/dev/null
  cmake --build build/fuzz -j "${JOBS:-2}" --target "${targets[@]/#/fuzz_}"
fi

# Seeds from tests/data that are not committed: the JSON test suite's small files, as they are
# for the scan (with a query set and no cuts in front) and compressed for the readers.
seed_scratch() {
  local target=$1 dir=build/fuzz/seeds/$1
  rm -rf "$dir" && mkdir -p "$dir"
  case $target in
    scan_differential)
      local i=0
      for file in tests/data/jsontestsuite/test_parsing/*.json; do
        # Query set i mod 6, no cuts, then the document.
        { printf "\\x$(printf %02x $((i % 6)))\\x00"; cat "$file"; } >"$dir/$(basename "$file")"
        i=$((i + 1))
      done ;;
    range_differential)
      local i=0
      for file in tests/data/corpus/*; do
        # Query set i mod 3, a buffer size, no cuts, then the head of the document.
        { printf "\\x$(printf %02x $((i % 3)))\\x$(printf %02x $((i * 37 % 256)))\\x00"; head -c 6000 "$file"; } \
          >"$dir/$(basename "$file")"
        i=$((i + 1))
      done ;;
    compressed_readers)
      for file in tests/data/jsontestsuite/test_parsing/y_*.json; do
        { printf '\x00'; gzip -c "$file"; } >"$dir/$(basename "$file").gz"
        { printf '\x01'; zstd -q -c "$file" 2>/dev/null || true; } >"$dir/$(basename "$file").zst"
      done ;;
  esac
}

# One target: its run, its log in build/fuzz/<target>.log, its summary line; returns the
# fuzzer's exit code (0 when the time ran out without a finding, as a finding stops the run).
fuzz_target() {
  local target=$1 corpus=build/fuzz/corpus/$1 findings=build/fuzz/findings/$1
  local log=build/fuzz/$1.log stamp=build/fuzz/$1.started status
  mkdir -p "$corpus" "$findings"
  seed_scratch "$target"
  touch "$stamp"
  # The pipelined scans spin while they wait for their other thread, so on a busy machine one
  # input can take long: -timeout leaves room for that.
  TIMEFORMAT="time: %U s user, %S s system, %R s elapsed"
  local wall=$seconds
  # With a CPU budget the wall-clock limit only guards against a fuzzer that never gets a core.
  [ -n "${FUZZ_CPU:-}" ] && wall=$((seconds * 20))
  budget_reached=
  # shellcheck disable=SC2086 # FUZZ_ARGS is a list of flags
  { time {
      build/fuzz/fuzz/fuzz_"$target" -max_total_time="$wall" -print_final_stats=1 \
        -max_len=4096 -timeout=120 -rss_limit_mb=4096 -artifact_prefix="$findings/" \
        ${FUZZ_ARGS:-} "$corpus" "fuzz/corpus/$target" "build/fuzz/seeds/$target" &
      local pid=$!
      [ -n "${FUZZ_CPU:-}" ] && stop_at_cpu_budget "$pid"
      wait "$pid"
    }; } >"$log" 2>&1
  status=$?
  # libFuzzer leaves with 72 when interrupted, which here is the budget's normal end.
  [ -n "$budget_reached" ] && [ "$status" -eq 72 ] && status=0
  summarise "$target" "$status"
  return "$status"
}

# FUZZ_CPU=1: interrupts the fuzzer `pid` (libFuzzer then prints its final statistics) once
# its user + system time, over all its threads, reaches the budget of `seconds`.
stop_at_cpu_budget() {
  local pid=$1 ticks stat fields
  ticks=$(getconf CLK_TCK)
  while kill -0 "$pid" 2>/dev/null; do
    read -r stat <"/proc/$pid/stat" 2>/dev/null || return 0
    # The fields after the command name: utime and stime are the 12th and 13th of them.
    read -r -a fields <<<"${stat##*) }"
    if (( (fields[11] + fields[12]) / ticks >= seconds )); then
      budget_reached=1
      kill -INT "$pid" 2>/dev/null
      return 0
    fi
    sleep 5
  done
}

# The summary of one run from its log and its findings directory.
summarise() {
  local target=$1 status=$2 log=build/fuzz/$1.log
  local executions cpu found
  executions=$(grep -oE '^stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' ||
               grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#' || true)
  cpu=$(sed -nE 's/^time: ([0-9.]+) s user, ([0-9.]+) s system.*/\1 \2/p' "$log" |
        awk '{ printf "%.1f", $1 + $2 }')
  found=$(find "build/fuzz/findings/$target" -type f -newer "build/fuzz/$target.started" \
            -printf '%f ' 2>/dev/null)
  grep -E '^(==[0-9]+==ERROR|SUMMARY|fuzz property|ALARM|Slowest unit)' "$log" | head -n 20 || true
  echo "$target: ${executions:-0} executions, ${cpu:-?} CPU s, exit $status," \
       "findings: ${found:-none}"
}

mkdir -p build/fuzz/findings
set +e
if [ -n "${FUZZ_PARALLEL:-}" ]; then
  echo "== ${targets[*]}: ${seconds}s each, side by side"
  pids=()
  for target in "${targets[@]}"; do
    fuzz_target "$target" >"build/fuzz/$target.summary" &
    pids+=($!)
  done
  result=0
  for i in "${!targets[@]}"; do
    wait "${pids[$i]}"
    status=$?
    cat "build/fuzz/${targets[$i]}.summary"
    [ "$result" -eq 0 ] && result=$status
  done
  exit "$result"
fi
for target in "${targets[@]}"; do
  echo "== $target: ${seconds}s"
  fuzz_target "$target"
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "$target: finding (exit $status), input in build/fuzz/findings/$target/," \
         "log in build/fuzz/$target.log" >&2
    exit "$status"
  fi
done
