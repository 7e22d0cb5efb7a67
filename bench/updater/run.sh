#!/usr/bin/env bash
# The updater beside tar on real binaries, and a patch update beside a complete one.
#
# (a) A complete update that adds about 2,000 files / 200 MiB of this machine's binaries
#     (make_trees.py) into an empty installation, beside `tar -xJf` of the same files,
#     compressed by `xz -6`, into an empty folder. The updater's time covers the whole process:
#     signature check, acceptance, manifest, extraction, log and status file. Peak RSS: the
#     updater's, beside tar's plus its xz's (both run at once; measured as a pipeline so that
#     each has its own figure).
# (b) A partial update that patches about 50 MiB of binaries with about 5 % scattered changes
#     (patches made by `zektool diff`), beside a complete update that adds the same new files;
#     both start from the old files.
# Archives are made by `zektool create` and signed with BUILD_DIR/dev-keys/primary.key.pem.
# Each time is the best of RUNS runs (default 3), each peak the highest; after every run the
# result is compared with the files it should hold and the status file must say "succeeded".
# CPU seconds (user + system, children included) are printed beside the wall-clock seconds: on a
# machine shared with other work they hold steadier than the wall clock.
#
# usage: bench/updater/run.sh [BUILD_DIR [WORKDIR]]
#   BUILD_DIR defaults to build/release (configured with the release preset when missing);
#   WORKDIR to ${TMPDIR:-/tmp}/updater-bench (about 1 GB; the trees and archives made there
#   are reused by later runs). RUNS and PARTIAL_MIB (default 50) come from the environment.
set -euo pipefail
shopt -s inherit_errexit
export LC_ALL=C  # a decimal point in $EPOCHREALTIME
cd "$(dirname "$0")/../.."
here=bench/updater

build_dir=${1:-build/release}
work=${2:-${TMPDIR:-/tmp}/updater-bench}
runs=${RUNS:-3}
partial_mib=${PARTIAL_MIB:-50}

source bench/build_tree.sh
use_build_tree "$build_dir" updater zektool
updater=$(realpath "$build_dir/updater/engine/updater")
zektool=$(realpath "$build_dir/tools/zektool/zektool")
key=$(realpath "$build_dir/dev-keys/primary.key.pem")
mkdir -p "$work"
work=$(realpath "$work")

# Runs a command once; prints "SECONDS CPU_SECONDS PEAK_KIB". Wall seconds from the shell's
# clock.
measure() {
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

# make_archive OUT ITEMS_DIR: every file below ITEMS_DIR (its manifest included) as a signed
# archive.
make_archive() {
  "$zektool" create "$work/unsigned.zek" --channel bench --version 64.0 -C "$2" . >/dev/null
  "$zektool" sign "$work/unsigned.zek" "$1" --key "$key" >/dev/null
  rm -f "$work/unsigned.zek"
}

# run_update PATCH_DIR INSTALL_DIR: one in-place update; prints as measure() does.
run_update() {
  rm -f "$1/update.status" "$1/update.log"
  measure env -u DISPLAY -u WAYLAND_DISPLAY "$updater" "$1" "$2" "$2"
  local status
  status=$(cat "$1/update.status")
  if [ "$status" != succeeded ]; then
    echo "run.sh: the update of $2 ended \"$status\"; see $1/update.log" >&2
    exit 1
  fi
}

# same_files EXPECTED_DIR ACTUAL_DIR: the installation holds exactly the expected files.
same_files() {
  diff -r --exclude=updatev3.manifest "$1" "$2" >/dev/null ||
    { echo "run.sh: $2 differs from $1" >&2; exit 1; }
}

# ---- (a) complete update against tar -xJf
full=$work/complete
if [ ! -f "$full/ready" ]; then
  echo "making the complete update's tree and archives in $full (once)..." >&2
  rm -rf "$full"
  mkdir -p "$full/patch"
  python3 "$here/make_trees.py" complete "$full"
  make_archive "$full/patch/update.zek" "$full/items"
  tar -cf - -C "$full/items" -T "$full/files.list" | xz -6 >"$full/files.tar.xz"
  touch "$full/ready"
fi
files=$(wc -l <"$full/files.list")
bytes=$(sed 's|^|'"$full/items/"'|' "$full/files.list" | tr '\n' '\0' | du -cb --files0-from=- |
  tail -1 | cut -f1)

up_s=1e9 up_cpu=1e9 up_kb=0 tar_s=1e9 tar_cpu=1e9
for _ in $(seq "$runs"); do
  rm -rf "$work/install" "$work/extract"
  mkdir "$work/install" "$work/extract"
  result=$(run_update "$full/patch" "$work/install")
  read -r s cpu kb <<<"$result"
  same_files "$full/items" "$work/install"
  up_s=$(min "$up_s" "$s") up_cpu=$(min "$up_cpu" "$cpu") up_kb=$(max "$up_kb" "$kb")
  result=$(measure tar -xJf "$full/files.tar.xz" -C "$work/extract")
  read -r s cpu _ <<<"$result"
  same_files "$full/items" "$work/extract"
  tar_s=$(min "$tar_s" "$s") tar_cpu=$(min "$tar_cpu" "$cpu")
done
rm -rf "$work/extract"
mkdir "$work/extract"
/usr/bin/time -f '%M' -o "$work/xz_kb.txt" xz -dc "$full/files.tar.xz" |
  /usr/bin/time -f '%M' -o "$work/tar_kb.txt" tar -xf - -C "$work/extract"
tar_kb=$(cat "$work/tar_kb.txt") xz_kb=$(cat "$work/xz_kb.txt")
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
  make_archive "$part/patch/update.zek" "$part/patch-items"
  make_archive "$part/add/update.zek" "$part/add-items"
  touch "$part/ready"
fi
patched_files=$(wc -l <"$part/files.list")
patched_bytes=$(du -sb "$part/old" | cut -f1)

patch_s=1e9 patch_cpu=1e9 patch_kb=0 add_s=1e9 add_cpu=1e9 add_kb=0
for _ in $(seq "$runs"); do
  for mode in patch add; do
    rm -rf "$work/install"
    cp -a "$part/old" "$work/install"
    result=$(run_update "$part/$mode" "$work/install")
    read -r s cpu kb <<<"$result"
    same_files "$part/new" "$work/install"
    if [ $mode = patch ]; then
      patch_s=$(min "$patch_s" "$s") patch_cpu=$(min "$patch_cpu" "$cpu")
      patch_kb=$(max "$patch_kb" "$kb")
    else
      add_s=$(min "$add_s" "$s") add_cpu=$(min "$add_cpu" "$cpu") add_kb=$(max "$add_kb" "$kb")
    fi
  done
done
rm -rf "$work/install"

mib() { calc "$1 / 1048576"; }
row() { printf '%-34s %10s %10s %14s\n' "$@"; }
echo "== (a) complete update: $files files, $(mib "$bytes") MiB, into an empty installation"
row "" "seconds" "CPU s" "peak RSS KiB"
row "updater (whole run)" "$up_s" "$up_cpu" "$up_kb"
row "tar -xJf (xz -6), RSS tar + xz" "$tar_s" "$tar_cpu" "$((tar_kb + xz_kb))"
row "  of which tar / xz" "" "" "$tar_kb / $xz_kb"
row "updater / tar, updater - tar" "$(calc "$up_s / $tar_s")" "$(calc "$up_cpu / $tar_cpu")" \
  "$((up_kb - tar_kb - xz_kb))"
row "goal" "<= 1.20" "" "<= 16384"
echo
echo "== (b) partial update: $patched_files files, $(mib "$patched_bytes") MiB patched"
row "" "seconds" "CPU s" "peak RSS KiB"
row "patch update" "$patch_s" "$patch_cpu" "$patch_kb"
row "complete update, same new files" "$add_s" "$add_cpu" "$add_kb"
row "patch / complete" "$(calc "$patch_s / $add_s")" "$(calc "$patch_cpu / $add_cpu")"
row "goal" "<= 0.50"
echo "(best of $runs runs; peaks are the highest of them)"
