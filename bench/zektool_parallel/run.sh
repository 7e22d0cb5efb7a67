#!/usr/bin/env bash
# zektool on every core beside zektool on one thread, on about 200 MiB of real binaries.
#
# (a) `zektool create` of about 2,000 files / 200 MiB of this machine's binaries (the tree of
#     bench/updater/make_trees.py complete).
# (b) `zektool make-update` from that tree to a new version of it (make_new_tree.py): every
#     third file edited as a rebuild edits a program, every tenth removed.
# Each runs with --threads 1 and with the default (every CPU the process may use), in turn,
# RUNS times (default 1), in the same run of this script; it prints the best wall-clock time of
# each, its CPU seconds, the ratio and whether the two archives are the same byte for byte
# (cmp). The work is CPU-bound: on a machine shared with other work the ratio falls below what
# the cores could give, so the load average is printed too, and first a reference measured in
# the same run: two single-threaded xz processes one after the other and at once.
#
# usage: bench/zektool_parallel/run.sh [BUILD_DIR [WORKDIR]]
#   BUILD_DIR defaults to build/release (configured with the release preset when missing);
#   WORKDIR to ${TMPDIR:-/tmp}/zektool-parallel-bench (about 1 GB; the trees made there are
#   reused by later runs).
set -euo pipefail
shopt -s inherit_errexit
export LC_ALL=C  # a decimal point in $EPOCHREALTIME
cd "$(dirname "$0")/../.."
here=bench/zektool_parallel

build_dir=${1:-build/release}
work=${2:-${TMPDIR:-/tmp}/zektool-parallel-bench}
runs=${RUNS:-1}

source bench/build_tree.sh
use_build_tree "$build_dir" zektool
zektool=$(realpath "$build_dir/tools/zektool/zektool")
mkdir -p "$work"
work=$(realpath "$work")

if [ ! -f "$work/ready" ]; then
  echo "making the trees in $work (once)..." >&2
  rm -rf "$work/complete" "$work/new"
  python3 bench/updater/make_trees.py complete "$work/complete"
  python3 "$here/make_new_tree.py" "$work/complete/items" "$work/new"
  touch "$work/ready"
fi
old=$work/complete/items
files=$(find "$old" -type f | wc -l)
mib=$(du -sm "$old" | cut -f1)

# Runs a command once; prints "SECONDS CPU_SECONDS".
measure() {
  local start=$EPOCHREALTIME
  /usr/bin/time -f '%U %S' -o "$work/time.txt" "$@" >/dev/null
  local end=$EPOCHREALTIME
  local user system
  read -r user system <"$work/time.txt"
  python3 -c "print(f'{$end - $start:.2f} {$user + $system:.1f}')"
}

# best "SECONDS CPU" "SECONDS CPU": the run with the fewer seconds.
best() { python3 -c "a, b = '$1', '$2'; print(min(a, b, key=lambda r: float(r.split()[0])))"; }

# compare NAME OUT_PREFIX COMMAND...: the command with --threads 1, then with every CPU, RUNS
# times in turn; the best time of each.
compare() {
  local name=$1 out=$2
  shift 2
  local one="1e9 0" all="1e9 0" same
  for _ in $(seq "$runs"); do
    one=$(best "$one" "$(measure "$@" --out "$out-1.zek" --threads 1)")
    all=$(best "$all" "$(measure "$@" --out "$out-all.zek")")
  done
  same=no
  cmp -s "$out-1.zek" "$out-all.zek" && same=yes
  read -r one_s one_cpu <<<"$one"
  read -r all_s all_cpu <<<"$all"
  printf '%-12s 1 thread: %7.2f s (%6.1f s CPU)   %s threads: %7.2f s (%6.1f s CPU)   ' \
    "$name" "$one_s" "$one_cpu" "$threads" "$all_s" "$all_cpu"
  printf 'ratio %.2f   same bytes: %s\n' "$(python3 -c "print($one_s / $all_s)")" "$same"
  [ "$same" = yes ]
}

# create takes OUT as a word, so it goes through this wrapper that takes --out like make-update.
create() {
  local out threads_option=()
  while [ $# -gt 0 ]; do
    case $1 in
      --out) out=$2; shift 2 ;;
      --threads) threads_option=(--threads "$2"); shift 2 ;;
      *) shift ;;
    esac
  done
  "$zektool" create "$out" --channel bench --version 64.0 --quiet "${threads_option[@]}" -C "$old" .
}
export -f create
export zektool old

# The reference: what the machine gives two independent single-threaded processes right now,
# two `xz -6e -T1` of the same 20 MiB of the tree, one after the other and then at once.
reference() {
  local sample=$work/sample.tar start middle end
  (tar -cf - -C "$old" . 2>/dev/null || true) | head -c $((20 << 20)) >"$sample"
  start=$EPOCHREALTIME
  xz -6e -T1 -c "$sample" >/dev/null
  xz -6e -T1 -c "$sample" >/dev/null
  middle=$EPOCHREALTIME
  xz -6e -T1 -c "$sample" >/dev/null &
  xz -6e -T1 -c "$sample" >/dev/null
  wait
  end=$EPOCHREALTIME
  python3 -c "print(f'reference    two xz -6e -T1 of 20 MiB: one after the other ' \
    f'{$middle - $start:.2f} s, at once {$end - $middle:.2f} s, ratio ' \
    f'{($middle - $start) / ($end - $middle):.2f} (what two threads can gain here now)')"
}

threads=$(python3 -c "import os; print(len(os.sched_getaffinity(0)))")
echo "zektool on $files files / $mib MiB of real binaries; $threads CPUs for this process," \
  "goal: ratio >= 1.8 on 2 CPUs; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
reference
compare create "$work/create" bash -c 'create "$@"' create
compare make-update "$work/update" "$zektool" make-update --from "$old" --to "$work/new" \
  --channel bench --version 64.0 --quiet
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
