#!/usr/bin/env bash
# zektool diff and patch beside bsdiff and bspatch on the same pairs of real binaries with
# scattered changes, inserts and deletes (make_pair.py): time and peak memory of generation and
# application, and the patch size after compression (bsdiff's patch is compressed already).
# The figure held against bsdiff's is our patch as an archive item: zektool create compresses
# it the way it stores every item, and zektool list gives the stored size, which is the number
# of bytes an updater downloads. Plain `xz` at its default setting is printed beside it for
# transparency; it does worse on patches, whose diff blocks are long zero runs between a few
# changed bytes, which its parser, taking any match longer than 64 bytes at once, encodes with
# needlessly costly match distances.
#
# usage: diff_bench.sh ZEKTOOL WORKDIR [MIB...]   (default sizes: 10 50)
set -euo pipefail
export LC_ALL=C  # a decimal point in $EPOCHREALTIME
zektool=$1
work=$2
shift 2
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10 50)
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"

# Runs a command once; prints "SECONDS PEAK_KIB". The seconds come from the shell's clock in
# microseconds, not from time's hundredths: applying a 10 MiB patch takes a few hundredths, and
# one hundredth either way would swing the ratio by a fifth.
measure() {
  local start=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$work/time.txt" "$@" >/dev/null
  local end=$EPOCHREALTIME
  echo "$(python3 -c "print(f'{$end - $start:.3f}')") $(cat "$work/time.txt")"
}
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

for mib in "${sizes[@]}"; do
  old=$work/old$mib new=$work/new$mib
  [ -f "$new" ] || python3 "$here/make_pair.py" $((mib * 1048576)) "$old" "$new"
  read -r zd_s zd_kb < <(measure "$zektool" diff "$old" "$new" "$work/ours.patch")
  read -r bd_s bd_kb < <(measure bsdiff "$old" "$new" "$work/bsdiff.patch")
  read -r zp_s zp_kb < <(measure "$zektool" patch "$old" "$work/ours.patch" "$work/ours.new")
  read -r bp_s bp_kb < <(measure bspatch "$old" "$work/bsdiff.new" "$work/bsdiff.patch")
  cmp "$work/ours.new" "$new"
  cmp "$work/bsdiff.new" "$new"
  rm -f "$work/patch.zek"
  "$zektool" create "$work/patch.zek" --channel bench --version 1 -C "$work" ours.patch
  ours_item=$("$zektool" list "$work/patch.zek" | awk '$3 == "ours.patch" { print $2 }')
  ours_xz=$(xz -c "$work/ours.patch" | wc -c)
  bsdiff_size=$(stat -c %s "$work/bsdiff.patch")

  echo "== ${mib} MiB pair: $(stat -c %s "$old") -> $(stat -c %s "$new") bytes"
  printf '%-28s %10s %10s\n' "" "zektool" "bsdiff"
  printf '%-28s %10s %10s   speed-up %s (goal >= 5)\n' "generation seconds" "$zd_s" "$bd_s" "$(ratio "$bd_s" "$zd_s")"
  printf '%-28s %10s %10s   ratio %s (goal <= 1)\n' "generation peak KiB" "$zd_kb" "$bd_kb" "$(ratio "$zd_kb" "$bd_kb")"
  printf '%-28s %10s %10s   speed-up %s (goal >= 1.5)\n' "application seconds" "$zp_s" "$bp_s" "$(ratio "$bp_s" "$zp_s")"
  printf '%-28s %10s %10s\n' "application peak KiB" "$zp_kb" "$bp_kb"
  printf '%-28s %10s %10s   ratio %s (goal <= 1)\n' "patch bytes (ours: as item)" "$ours_item" "$bsdiff_size" "$(ratio "$ours_item" "$bsdiff_size")"
  printf '%-28s %10s %10s   ratio %s\n' "patch bytes (ours: xz)" "$ours_xz" "$bsdiff_size" "$(ratio "$ours_xz" "$bsdiff_size")"
done
