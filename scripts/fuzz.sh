#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) and runs each of them for
# a while, then prints how many inputs each ran and how much code they reached.
#
#   scripts/fuzz.sh [seconds] [build-dir]
#
#   seconds    time per target, 600 (ten minutes) unless given
#   build-dir  a clang build of its own, build-fuzz beside the sources unless
#              given; made on first use with -DKESTROVA_FUZZ=ON
#
# Environment:
#   FUZZ_PARALLEL=1   run the targets at the same time instead of in turn
#   FUZZ_TARGETS="…"  the targets to run (default: fuzz_remote fuzz_settings fuzz_web)
#   FUZZ_COVERAGE=0   skip the line-coverage replay (it builds a second copy of
#                     the targets, in <build-dir>/line-coverage, with llvm-cov)
#
# Targets:
#   fuzz_remote    bytes a remote client sends: line framer, access code,
#                  every command, over a channel set on fake capture devices
#   fuzz_web       the bytes of an HTTP connection to the web server: the
#                  HTTP parser and every route of the API (the parser is
#                  Debian's compiled library, so only our handlers give
#                  coverage)
#   fuzz_settings  an arbitrary settings.ini: load, save, load again; what the
#                  first load read must survive the save
#
# Each target starts from its seed and regression inputs in fuzz/corpus/<target>
# (always replayed first) plus what earlier runs found, kept in
# <build-dir>/fuzz-corpus/<target>. A failure leaves the input that caused it
# in <build-dir>/fuzz-artifacts/ and makes this script exit non-zero; replay it
# with  <build-dir>/fuzz/<target> <file>  (absolute path: the targets change
# directory to a working folder of their own). A finding that is fixed goes
# into fuzz/corpus/<target>/ as a regression input, and into a unit test.
#
# Needs clang and libFuzzer's runtime (Debian: clang, libclang-rt-14-dev), and
# for line coverage llvm-profdata and llvm-cov (llvm-14).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-600}
build=${2:-$repo/build-fuzz}
targets=(${FUZZ_TARGETS:-fuzz_remote fuzz_settings fuzz_web})

if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang is missing (apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi
mkdir -p "$build"
build=$(cd "$build" && pwd)

if [[ ! -f $build/build.ninja ]]; then
  # -O1 keeps the code close to the source for readable reports; asserts stay on.
  CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 -DKESTROVA_FUZZ=ON >/dev/null
fi
cmake --build "$build" --target "${targets[@]}" -j2

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# fuzz_remote -> remote.dict, fuzz_settings -> settings.dict, fuzz_web -> web.dict
dictionary() { echo "$repo/fuzz/${1#fuzz_}.dict"; }
# Longest input: a settings value is cut at 2047 characters, so a settings
# file must be able to hold a few of those.
declare -A maxlen=([fuzz_remote]=4096 [fuzz_settings]=12288)

run_one() {
  local target=$1
  local work=$build/fuzz-corpus/$target
  local artifacts=$build/fuzz-artifacts
  mkdir -p "$work" "$artifacts"
  # New inputs go to the first folder; the committed corpus is only read.
  "$build/fuzz/$target" \
    -max_total_time="$seconds" -max_len="${maxlen[$target]:-4096}" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -dict="$(dictionary "$target")" -artifact_prefix="$artifacts/$target-" \
    "$work" "$repo/fuzz/corpus/$target" >"$build/$target.log" 2>&1
}

declare -A status
if [[ ${FUZZ_PARALLEL:-0} == 1 ]]; then
  declare -A pids
  for t in "${targets[@]}"; do
    echo "== $t: ${seconds} s (log: $build/$t.log)"
    run_one "$t" &
    pids[$t]=$!
  done
  for t in "${targets[@]}"; do
    if wait "${pids[$t]}"; then status[$t]=0; else status[$t]=$?; fi
  done
else
  for t in "${targets[@]}"; do
    echo "== $t: ${seconds} s (log: $build/$t.log)"
    if run_one "$t"; then status[$t]=0; else status[$t]=$?; fi
  done
fi

# The figures libFuzzer prints: edges ("cov") and features ("ft") reached,
# out of the instrumented edges of the whole program ("inline 8-bit counters").
failed=0
printf '\n%-15s %8s %12s %9s %16s %8s %12s  %s\n' target seconds executions exec/s "edges covered" features corpus result
for t in "${targets[@]}"; do
  log=$build/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  edges=$(sed -n 's/.*(\([0-9]*\) inline 8-bit counters).*/\1/p' "$log" | head -1)
  last=$(grep -E '^#[0-9]+' "$log" | grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*/[0-9]*[a-zA-Z]*' | tail -1 || true)
  cov=$(sed -n 's/cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.*corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
  if [[ ${status[$t]} == 0 ]]; then
    result=ok
  else
    result="FAILED (exit ${status[$t]})"
    failed=1
  fi
  pct=""
  [[ -n $cov && -n $edges && $edges != 0 ]] && pct=" ($((100 * cov / edges))%)"
  printf '%-15s %8s %12s %9s %16s %8s %12s  %s\n' "$t" "$seconds" "${execs:-?}" "${rate:-?}" \
    "${cov:-?}/${edges:-?}$pct" "${ft:-?}" "${corp:-?}" "$result"
done

# Line coverage of the code each target is for: every input of its corpus
# replayed once by a copy of the target built with source-based coverage
# (llvm-cov). Without llvm-cov, libFuzzer's own per-function edge report is
# summed per file instead; its totals count every landing pad and sanitizer
# check, so its percentages run low.
declare -A sources=(
  [fuzz_remote]="src/remote/RemoteProtocol.cpp src/remote/ConnectionHandler.cpp"
  [fuzz_settings]="src/platform/IniFile.cpp src/config/Conf.cpp src/capture/RecDevices.cpp src/recording/RecChannel.cpp"
  [fuzz_web]="src/web/WebApi.cpp src/web/WebRange.cpp src/web/WebServer.cpp"
)
profdata=$(command -v llvm-profdata || command -v llvm-profdata-14 || true)
llvmcov=$(command -v llvm-cov || command -v llvm-cov-14 || true)
coverage=${FUZZ_COVERAGE:-1}
if [[ $coverage == 1 && ( -z $profdata || -z $llvmcov ) ]]; then
  echo "(llvm-profdata/llvm-cov not found: edge coverage per file only; apt-get install llvm-14)"
  coverage=0
fi
if [[ $coverage == 1 ]]; then
  cov=$build/line-coverage
  if [[ ! -f $cov/build.ninja ]]; then
    CC=clang CXX=clang++ cmake -S "$repo" -B "$cov" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_FLAGS="-O1 -fprofile-instr-generate -fcoverage-mapping" \
      -DCMAKE_CXX_FLAGS="-O1 -fprofile-instr-generate -fcoverage-mapping" -DKESTROVA_FUZZ=ON >/dev/null
  fi
  cmake --build "$cov" --target "${targets[@]}" -j2 >"$cov/build.log" 2>&1 || { cat "$cov/build.log"; exit 1; }
fi
echo
for t in "${targets[@]}"; do
  [[ ${status[$t]} == 0 ]] || continue
  if [[ $coverage == 1 ]]; then
    rm -f "$cov/$t".profraw
    LLVM_PROFILE_FILE=$cov/$t.profraw "$cov/fuzz/$t" -runs=0 "$build/fuzz-corpus/$t" "$repo/fuzz/corpus/$t" \
      >"$cov/$t.replay.log" 2>&1 || true
    "$profdata" merge -sparse "$cov/$t.profraw" -o "$cov/$t.profdata"
    echo "$t, line coverage of its corpus ($(ls "$build/fuzz-corpus/$t" "$repo/fuzz/corpus/$t" | grep -vc -e '^$' -e ':$') inputs):"
    read -r -a files <<<"${sources[$t]}"
    (cd "$repo" && "$llvmcov" report "$cov/fuzz/$t" -instr-profile="$cov/$t.profdata" \
      "${files[@]/#/$repo/}" | sed "s|$repo/||")
  else
    "$build/fuzz/$t" -runs=0 -print_coverage=1 "$build/fuzz-corpus/$t" "$repo/fuzz/corpus/$t" \
      >"$build/$t.coverage" 2>&1 || true
    echo "$t, edges reached per file:"
    grep -E '^(UN)?COVERED_FUNC:' "$build/$t.coverage" | awk -v root="$repo/" -v wanted="${sources[$t]}" '
      BEGIN { n = split(wanted, w, " "); for (i = 1; i <= n; ++i) keep[w[i]] = 1 }
      {
        split($5, e, "/"); file = $NF; sub(/:[0-9]+$/, "", file)
        file = substr(file, length(root) + 1)
        if (!(file in keep)) next
        covered[file] += e[1]; total[file] += e[2]
      }
      END { for (f in total) printf "  %-40s %5d/%-5d %3d%%\n", f, covered[f], total[f], 100 * covered[f] / total[f] }' | sort
  fi
done

if ((failed)); then
  echo
  for t in "${targets[@]}"; do
    [[ ${status[$t]} == 0 ]] && continue
    echo "---- $t: end of $build/$t.log"
    grep -v '^#[0-9]' "$build/$t.log" | tail -40
  done
  echo "Inputs that failed: $(ls "$build/fuzz-artifacts" 2>/dev/null | tr '\n' ' ')"
  exit 1
fi
