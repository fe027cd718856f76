#!/usr/bin/env bash
# scripts/run-fuzz against stand-in targets that behave as libFuzzer binaries
# do: a healthy one passes; one that crashes, one that stops after a few runs,
# one that prints no run count and one with undefined behaviour fail the run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# target NAME BODY: a stand-in fuzz target with the given shell body.
target() {
  mkdir -p "$work/$1/fuzz"
  printf '#!/usr/bin/env bash\n%s\n' "$2" > "$work/$1/fuzz/fuzz_$1"
  chmod +x "$work/$1/fuzz/fuzz_$1"
}
target healthy 'echo "INFO: Seed: 1"; echo "Done 50000 runs in 10 second(s)"'
target crashing 'echo "==1==ERROR: libFuzzer: deadly signal"; exit 1'
target stopping 'echo "Done 12 runs in 10 second(s)"'
target silent 'exit 0'
# Undefined behaviour halts only when the script asks the sanitizer to.
target undefined 'echo "x.cpp:1:1: runtime error: member access within null pointer"
[[ "${UBSAN_OPTIONS:-}" == *halt_on_error=1* ]] && exit 1
echo "Done 50000 runs in 10 second(s)"'

# expect NAME STATUS TEXT: run-fuzz over that target alone.
expect() {
  local out status
  out=$(cd "$root" && env -u UBSAN_OPTIONS FUZZ_SECONDS=1 FUZZ_BUILD_DIR="$work/$1" FUZZ_SEEDS_DIR="$work/none" \
        scripts/run-fuzz 2>&1)
  status=$?
  if [[ $status -ne $2 || "$out" != *"$3"* ]]; then
    echo "FAIL $1: status $status (want $2), output without '$3':"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}
expect healthy 0 "Done 50000 runs"
expect crashing 1 "fuzz_crashing FAILED: it crashed"
expect stopping 1 "fuzz_stopping FAILED: 12 runs, fewer than 1000"
expect silent 1 "fuzz_silent FAILED: no run count"
expect undefined 1 "fuzz_undefined FAILED: it crashed"
mkdir -p "$work/empty"
expect empty 1 "no fuzz targets"
exit $((failures > 0))
