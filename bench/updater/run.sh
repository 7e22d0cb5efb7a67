#!/usr/bin/env bash
# The updater beside tar on real binaries, and a patch update beside a complete one, each with
# and without its flushes to disk.
#
# (a) A complete update that adds about 2,000 files / 200 MiB of this machine's binaries
#     (make_trees.py) into an empty installation, beside `tar -xJf` of the same files,
#     compressed by `xz -6`, into an empty folder, followed by `sync -f` of the same file
#     system: the updater does not say "succeeded" before its files are on the disk, while tar
#     alone leaves them in the page cache. tar alone is shown too. The updater's time covers
#     the whole process: signature check, acceptance, manifest, extraction, flushes, log and
#     status file. Peak RSS: the updater's, beside tar's plus its xz's (both run at once;
#     measured as a pipeline so that each has its own figure). The updater decodes items ahead on
#     every CPU it may use; it runs again held to one CPU (taskset -c 0), where no thread is
#     started, and, when BASE_UPDATER names the updater of an earlier build, that one runs beside
#     it on one CPU too, for the cost of the new code where there is no other CPU to use.
# (b) A partial update that patches about 50 MiB of binaries with about 5 % scattered changes
#     (patches made by `zektool diff`), beside a complete update that adds the same new files;
#     both start from the old files.
# (c) The files of (a) made into an archive by `zektool create --level` at levels 0, 3, 6 and 6e
#     (on every CPU), and the complete update of each applied (with flushes), each figure beside
#     that of 6e, the default: the time and CPU seconds of creation, the archive's size and the
#     time of the update. Each level's archive is made once per run of this script, for creation
#     is the longest step here; the updates are the best of RUNS.
# The cost of the flushes: every updater run is made again under eatmydata, whose preloaded
# library turns fsync, fdatasync, syncfs, sync, sync_file_range and msync into no-ops (Debian's
# version 130 covers syncfs). A library call is all it catches, so one run of each kind under
# strace counts the flush calls that reach the kernel, and the time spent in them, with and
# without it; any without it is reported, since the figures without flushes would then still hold
# them.
# Every measurement starts after `sync -f` of the work folder's file system, so that a flush
# inside it writes what the measured command wrote, not what the one before left dirty; the
# file system is shared with other work on the machine, whose dirty pages a flush writes too.
# Archives are made by `zektool create` and signed with BUILD_DIR/dev-keys/primary.key.pem (again
# when another build tree's key signed them).
# Each time is the best of RUNS runs (default 3), each peak the highest; after every run the
# result is compared with the files it should hold and the status file must say "succeeded".
# CPU seconds (user + system, children included) are printed beside the wall-clock seconds: on a
# machine shared with other work they hold steadier than the wall clock; the flushes show in the
# wall clock only.
#
# usage: bench/updater/run.sh [BUILD_DIR [WORKDIR]]
#   BUILD_DIR defaults to build/release (configured with the release preset when missing);
#   WORKDIR to ${TMPDIR:-/tmp}/updater-bench (about 1 GB, on a disk rather than tmpfs for the
#   flushes to cost what they cost; the trees and archives made there are reused by later
#   runs). RUNS, PARTIAL_MIB (default 50) and BASE_UPDATER (optional) come from the
#   environment.
set -euo pipefail
shopt -s inherit_errexit
export LC_ALL=C  # a decimal point in $EPOCHREALTIME
cd "$(dirname "$0")/../.."
here=bench/updater

build_dir=${1:-build/release}
work=${2:-${TMPDIR:-/tmp}/updater-bench}
runs=${RUNS:-3}
partial_mib=${PARTIAL_MIB:-50}

for tool in eatmydata strace; do
  command -v "$tool" >/dev/null ||
    { echo "run.sh: $tool is missing; scripts/install-deps.sh installs it" >&2; exit 2; }
done
source bench/build_tree.sh
use_build_tree "$build_dir" updater zektool
updater=$(realpath "$build_dir/updater/engine/updater")
zektool=$(realpath "$build_dir/tools/zektool/zektool")
key=$(realpath "$build_dir/dev-keys/primary.key.pem")
mkdir -p "$work"
work=$(realpath "$work")
fs_type=$(findmnt -n -o FSTYPE -T "$work")
cpus_usable=$(nproc)  # the CPUs this process may use, as the updater counts them

# Runs a command once, from a clean file system; prints "SECONDS CPU_SECONDS PEAK_KIB". Wall
# seconds from the shell's clock.
measure() {
  sync -f "$work"
  local start=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$work/time.txt" "$@" >/dev/null
  local end=$EPOCHREALTIME
  local user system peak
  read -r user system peak <"$work/time.txt"
  echo "$(python3 -c "print(f'{$end - $start:.3f} {$user + $system:.2f}')") $peak"
}
calc() { python3 -c "print(f'{$1:.2f}')"; }
min() { python3 -c "print(min($1, $2))"; }
max() { python3 -c "print(max($1, $2))"; }
# verdict FIGURE GOAL: "met" when FIGURE is at most GOAL.
verdict() { python3 -c "print('met' if $1 <= $2 else 'missed')"; }

# keep NAME "SECONDS CPU_SECONDS PEAK_KIB": the best seconds and CPU seconds of NAME's runs so
# far, and the highest peak.
declare -A secs cpus peaks
keep() {
  local s cpu kb
  read -r s cpu kb <<<"$2"
  secs[$1]=$(min "${secs[$1]:-1e9}" "$s")
  cpus[$1]=$(min "${cpus[$1]:-1e9}" "$cpu")
  peaks[$1]=$(max "${peaks[$1]:-0}" "$kb")
}

# make_archive OUT ITEMS_DIR: every file below ITEMS_DIR (its manifest included) as an unsigned
# archive.
make_archive() {
  "$zektool" create "$1" --channel bench --version 64.0 -C "$2" . >/dev/null
}

# sign_archive UNSIGNED OUT: UNSIGNED signed with this build tree's key as OUT, unless OUT was
# signed with that key already (UNSIGNED.key, outside the patch folder, says which key did).
# Each build tree makes its own development keys, and the archives outlive it in the work folder.
sign_archive() {
  local key_sum
  key_sum=$(sha256sum <"$key")
  [ -f "$2" ] && [ "$(cat "$1.key" 2>/dev/null)" = "$key_sum" ] && return
  "$zektool" sign "$1" "$2" --key "$key" >/dev/null
  echo "$key_sum" >"$1.key"
}

# run_update PATCH_DIR INSTALL_DIR [WRAPPER...]: one in-place update, started through the
# WRAPPER command if one is given; prints as measure() does. The updater is $updater, unless
# UPDATER names another.
run_update() {
  rm -f "$1/update.status" "$1/update.log"
  measure env -u DISPLAY -u WAYLAND_DISPLAY "${@:3}" "${UPDATER:-$updater}" "$1" "$2" "$2"
  local status
  status=$(cat "$1/update.status")
  if [ "$status" != succeeded ]; then
    echo "run.sh: the update of $2 ended \"$status\"; see $1/update.log" >&2
    exit 1
  fi
}

# flush_calls PATCH_DIR INSTALL_DIR [WRAPPER...]: one update as run_update makes it, under
# strace; prints the flush calls that reached the kernel and the wall seconds spent in them as
# "NAME COUNT (SECONDS s), ...", or "none". Unlike the difference of two whole runs, the seconds
# inside the calls hardly move with the CPU load of other work.
flush_calls() {
  run_update "$1" "$2" strace -f --seccomp-bpf -qq -c -w -o "$work/strace.txt" \
    -e trace=fsync,fdatasync,syncfs,sync,sync_file_range,msync "${@:3}" >/dev/null
  local calls
  calls=$(awk '$1 !~ /^[-%]/ && $NF != "total" {
      printf "%s%s %s (%.3f s)", sep, $NF, $4, $2; sep = ", " }' "$work/strace.txt")
  echo "${calls:-none}"
}

# same_files EXPECTED_DIR ACTUAL_DIR: the installation holds exactly the expected files.
same_files() {
  diff -r --exclude=updatev3.manifest "$1" "$2" >/dev/null ||
    { echo "run.sh: $2 differs from $1" >&2; exit 1; }
}

# ---- (a) complete update against tar -xJf and sync -f
full=$work/complete
if [ ! -f "$full/ready" ]; then
  echo "making the complete update's tree and archives in $full (once)..." >&2
  rm -rf "$full"
  mkdir -p "$full/patch"
  python3 "$here/make_trees.py" complete "$full"
  make_archive "$full/unsigned.zek" "$full/items"
  tar -cf - -C "$full/items" -T "$full/files.list" | xz -6 >"$full/files.tar.xz"
  touch "$full/ready"
fi
sign_archive "$full/unsigned.zek" "$full/patch/update.zek"
files=$(wc -l <"$full/files.list")
bytes=$(sed 's|^|'"$full/items/"'|' "$full/files.list" | tr '\n' '\0' | du -cb --files0-from=- |
  tail -1 | cut -f1)

# new_folder DIR: DIR empty, whatever an earlier run left in it.
new_folder() { rm -rf "$1" && mkdir "$1"; }

for _ in $(seq "$runs"); do
  for flushes in with without; do
    wrapper=()
    [ $flushes = with ] || wrapper=(eatmydata)
    new_folder "$work/install"
    result=$(run_update "$full/patch" "$work/install" "${wrapper[@]}")
    keep "updater $flushes" "$result"
    same_files "$full/items" "$work/install"
  done
  new_folder "$work/install"
  keep "updater one cpu" "$(run_update "$full/patch" "$work/install" taskset -c 0)"
  same_files "$full/items" "$work/install"
  if [ -n "${BASE_UPDATER:-}" ]; then
    new_folder "$work/install"
    keep "base one cpu" "$(UPDATER=$BASE_UPDATER run_update "$full/patch" "$work/install" taskset -c 0)"
    same_files "$full/items" "$work/install"
  fi
  new_folder "$work/extract"
  # shellcheck disable=SC2016  # the inner shell expands them
  result=$(measure sh -c 'tar -xJf "$1" -C "$2" && sync -f "$2"' sh \
    "$full/files.tar.xz" "$work/extract")
  keep "tar sync" "$result"
  same_files "$full/items" "$work/extract"
  new_folder "$work/extract"
  result=$(measure tar -xJf "$full/files.tar.xz" -C "$work/extract")
  keep tar "$result"
  same_files "$full/items" "$work/extract"
done
new_folder "$work/extract"
/usr/bin/time -f '%M' -o "$work/xz_kb.txt" xz -dc "$full/files.tar.xz" |
  /usr/bin/time -f '%M' -o "$work/tar_kb.txt" tar -xf - -C "$work/extract"
tar_kb=$(cat "$work/tar_kb.txt") xz_kb=$(cat "$work/xz_kb.txt")
new_folder "$work/install"
full_calls_with=$(flush_calls "$full/patch" "$work/install")
new_folder "$work/install"
full_calls_without=$(flush_calls "$full/patch" "$work/install" eatmydata)
rm -rf "$work/install" "$work/extract"

# ---- (b) patch update against the complete update of the same new files
part=$work/partial
if [ ! -f "$part/ready" ]; then
  echo "making the partial update's trees, patches and archives in $part (once)..." >&2
  rm -rf "$part"
  mkdir -p "$part/patch-items" "$part/add-items" "$part/patch" "$part/add"
  python3 "$here/make_trees.py" partial "$part" "$partial_mib"
  echo 'type "partial"' >"$part/patch-items/updatev3.manifest"
  echo 'type "complete"' >"$part/add-items/updatev3.manifest"
  while read -r name; do
    mkdir -p "$(dirname "$part/patch-items/$name")"
    "$zektool" diff "$part/old/$name" "$part/new/$name" "$part/patch-items/$name.patch" >/dev/null
    echo "patch \"$name.patch\" \"$name\"" >>"$part/patch-items/updatev3.manifest"
    echo "add \"$name\"" >>"$part/add-items/updatev3.manifest"
  done <"$part/files.list"
  cp -a "$part/new/." "$part/add-items/"
  make_archive "$part/patch.zek" "$part/patch-items"
  make_archive "$part/add.zek" "$part/add-items"
  touch "$part/ready"
fi
sign_archive "$part/patch.zek" "$part/patch/update.zek"
sign_archive "$part/add.zek" "$part/add/update.zek"
patched_files=$(wc -l <"$part/files.list")
patched_bytes=$(du -sb "$part/old" | cut -f1)

# old_installation: the old files as the installation, whatever an earlier run left there.
old_installation() { rm -rf "$work/install" && cp -a "$part/old" "$work/install"; }

for _ in $(seq "$runs"); do
  for mode in patch add; do
    for flushes in with without; do
      wrapper=()
      [ $flushes = with ] || wrapper=(eatmydata)
      old_installation
      result=$(run_update "$part/$mode" "$work/install" "${wrapper[@]}")
      keep "$mode $flushes" "$result"
      same_files "$part/new" "$work/install"
    done
  done
done
old_installation
patch_calls_with=$(flush_calls "$part/patch" "$work/install")
old_installation
patch_calls_without=$(flush_calls "$part/patch" "$work/install" eatmydata)
rm -rf "$work/install"

# ---- (c) the files of (a) at each compression level, beside the default 6e
levels=(0 3 6 6e)
reference_level=6e
declare -A archive_bytes
for level in "${levels[@]}"; do
  made=$work/levels/$level
  rm -rf "$made" && mkdir -p "$made/patch"
  result=$(measure "$zektool" create "$made/unsigned.zek" --level "$level" --channel bench \
    --version 64.0 -C "$full/items" .)
  keep "create $level" "$result"
  archive_bytes[$level]=$(stat -c %s "$made/unsigned.zek")
  "$zektool" sign "$made/unsigned.zek" "$made/patch/update.zek" --key "$key" >/dev/null
done
for _ in $(seq "$runs"); do
  for level in "${levels[@]}"; do
    new_folder "$work/install"
    result=$(run_update "$work/levels/$level/patch" "$work/install")
    keep "apply $level" "$result"
    same_files "$full/items" "$work/install"
  done
done
rm -rf "$work/install" "$work/levels"

mib() { calc "$1 / 1048576"; }
row() { printf '%-44s %10s %10s %14s\n' "$@"; }
# figures NAME LABEL: NAME's row.
figures() { row "$2" "$(printf %.3f "${secs[$1]}")" "$(printf %.2f "${cpus[$1]}")" "${peaks[$1]}"; }
# flush_cost WITH WITHOUT: the difference of the two best times, also as a share of WITH.
flush_cost() {
  row "  cost of the flushes (with - without)" \
    "$(python3 -c "print(f'{${secs[$1]} - ${secs[$2]}:.3f}')")" "$(calc "${cpus[$1]} - ${cpus[$2]}")"
  row "    share of the run with them, %" "$(calc "100 * (${secs[$1]} - ${secs[$2]}) / ${secs[$1]}")"
}
# goal LABEL FIGURE GOAL: FIGURE beside its goal, and whether it is met.
goal() { printf '%-44s %10s %10s   %s\n' "$1" "$2" "<= $3" "$(verdict "$2" "$3")"; }
# unflushed LABEL CALLS: a warning when flush calls reached the kernel under eatmydata.
unflushed() {
  [ "$2" = none ] ||
    echo "warning: under eatmydata the $1 still flushed ($2); its figures without flushes hold them"
}

echo "== (a) complete update: $files files, $(mib "$bytes") MiB, into an empty installation"
echo "   (work folder on $fs_type; $cpus_usable CPUs, so $((cpus_usable - 1)) decoding threads beside the run's own)"
[ "$fs_type" != tmpfs ] || echo "warning: tmpfs never writes to a disk; the flushes cost nothing"
row "" "seconds" "CPU s" "peak RSS KiB"
figures "updater with" "updater, with flushes"
figures "updater without" "updater, without flushes (eatmydata)"
flush_cost "updater with" "updater without"
figures "updater one cpu" "updater on one CPU (taskset), with flushes"
[ -z "${BASE_UPDATER:-}" ] || figures "base one cpu" "BASE_UPDATER on one CPU, with flushes"
figures "tar sync" "tar -xJf (xz -6), then sync -f"
figures tar "tar -xJf alone"
row "  peak RSS of tar + xz" "" "" "$((tar_kb + xz_kb))"
row "    of which tar / xz" "" "" "$tar_kb / $xz_kb"
row "updater with / tar + sync" "$(calc "${secs[updater with]} / ${secs[tar sync]}")" \
  "$(calc "${cpus[updater with]} / ${cpus[tar sync]}")"
row "updater without / tar alone" "$(calc "${secs[updater without]} / ${secs[tar]}")" \
  "$(calc "${cpus[updater without]} / ${cpus[tar]}")"
echo "flush calls of one run (strace): $full_calls_with; under eatmydata: $full_calls_without"
unflushed "complete update" "$full_calls_without"
printf '%-44s %10s %10s\n' "" "figure" "goal"
goal "updater with / tar + sync, seconds" "$(calc "${secs[updater with]} / ${secs[tar sync]}")" \
  "$([ "$cpus_usable" -ge 2 ] && echo 0.60 || echo 1.20)"
[ -z "${BASE_UPDATER:-}" ] ||
  goal "one CPU: updater / BASE_UPDATER, seconds" \
    "$(calc "${secs[updater one cpu]} / ${secs[base one cpu]}")" 1.05
goal "peak RSS, KiB (tar + xz + 16 MiB + 10 MiB/thread)" "${peaks[updater with]}" \
  "$((tar_kb + xz_kb + 16384 + 10240 * (cpus_usable - 1)))"
echo
echo "== (b) partial update: $patched_files files, $(mib "$patched_bytes") MiB patched, beside the"
echo "   complete update of the same new files"
row "" "seconds" "CPU s" "peak RSS KiB"
figures "patch with" "patch update, with flushes"
figures "patch without" "patch update, without flushes"
flush_cost "patch with" "patch without"
figures "add with" "complete update, with flushes"
figures "add without" "complete update, without flushes"
flush_cost "add with" "add without"
row "patch / complete, without flushes" "$(calc "${secs[patch without]} / ${secs[add without]}")" \
  "$(calc "${cpus[patch without]} / ${cpus[add without]}")"
echo "flush calls of one patch update (strace): $patch_calls_with;"
echo "  under eatmydata: $patch_calls_without"
unflushed "patch update" "$patch_calls_without"
printf '%-44s %10s %10s\n' "" "figure" "goal"
goal "patch / complete, with flushes, seconds" \
  "$(calc "${secs[patch with]} / ${secs[add with]}")" 0.50
echo "(best of $runs runs; peaks are the highest of them)"
echo
echo "== (c) the files of (a) made at each level by zektool create ($(nproc) CPUs), and the"
echo "   complete update of each applied with flushes; each figure beside the default $reference_level's"
# level_row LEVEL: LEVEL's figures, each beside its ratio to the reference level's.
level_row() {
  local l=$1 r=$reference_level
  printf '%-6s %9s %6s %8s %6s %10s %6s %9s %6s\n' "$l" \
    "${secs[create $l]}" "$(calc "${secs[create $l]} / ${secs[create $r]}")" \
    "${cpus[create $l]}" "$(calc "${cpus[create $l]} / ${cpus[create $r]}")" \
    "$(mib "${archive_bytes[$l]}")" "$(calc "${archive_bytes[$l]} / ${archive_bytes[$r]}")" \
    "${secs[apply $l]}" "$(calc "${secs[apply $l]} / ${secs[apply $r]}")"
}
printf '%-6s %9s %6s %8s %6s %10s %6s %9s %6s\n' level "create s" "/ ref" "CPU s" "/ ref" \
  "MiB" "/ ref" "update s" "/ ref"
for level in "${levels[@]}"; do level_row "$level"; done
echo "(each level's archive made once; its update the best of $runs runs)"
