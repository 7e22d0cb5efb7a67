#!/usr/bin/env bash
# Proves that the Debian packages pass Debian's package checker, install on a clean Debian 12
# and that their programs start.
#
# Usage: check-packages.sh PACKAGE_DIR     (as root; PACKAGE_DIR holds the sentrel, updater and
#                                           cmdexec packages that `--target package` built)
#
# First lintian checks the three package files: no error and no warning (an override, shipped in
# the package, carries its reason). Then mmdebstrap makes a minimal Debian 12 root (the apt variant) on a tmpfs and installs the three
# packages in it with `apt-get install ./PACKAGE.deb`, which fetches their dependencies from the
# Debian archive. Then, inside that root: sentrel starts in a network namespace of its own,
# answers GET / on port 9091 with its banner and exits 0 on SIGTERM; updater without arguments
# prints its usage line and exits 1; zektool without arguments exits 2 with its usage; both
# cmdexec libraries are in place for their architecture and the x86-64 one finds every library
# it needs. Last, the sentrel package's maintainer scripts: installing enabled the unit,
# removing the package masks it, and purging leaves neither enablement nor mask behind. The root lives in a private mount namespace and vanishes with it; nothing is cached.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: check-packages.sh PACKAGE_DIR" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "check-packages: needs root (mount, chroot, network namespace)" >&2
  exit 2
fi
if [ -z "${CHECK_PACKAGES_PRIVATE_MOUNTS:-}" ]; then
  exec unshare --mount --propagation private env CHECK_PACKAGES_PRIVATE_MOUNTS=1 bash "$0" "$@"
fi

package_dir=$(realpath "$1")
banner='Orvalyn Location Server'
failures=0
pass() { echo "ok   $1"; }
fail() {
  echo "FAIL $1"
  failures=$((failures + 1))
}

# The one package file of each name.
packages=()
for name in sentrel updater cmdexec; do
  found=("$package_dir/${name}"_*.deb)
  if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
    echo "check-packages: expected one ${name}_*.deb in $package_dir" >&2
    exit 1
  fi
  packages+=("${found[0]}")
done

# Informational tags are not shown; the report lists what fails.
if findings=$(lintian --fail-on error,warning "${packages[@]}" 2>&1); then
  pass "lintian finds no error and no warning in the three packages"
else
  fail "lintian:"
  printf '%s\n' "$findings" | sed 's/^/       /'
fi

root=$(mktemp -d)
trap 'umount -R "$root" 2>/dev/null; rmdir "$root"' EXIT
mount -t tmpfs -o size=4g,mode=755 check-packages "$root"

started=$SECONDS
mmdebstrap --variant=apt --mode=root --dpkgopt=force-unsafe-io --quiet \
  --customize-hook="mkdir \"\$1/packages\"" \
  --customize-hook="copy-in ${packages[*]} /packages" \
  --customize-hook='chroot "$1" sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends ./packages/*.deb"' \
  bookworm "$root" >"$root.log" 2>&1 || {
  cat "$root.log" >&2
  echo "check-packages: making the root or installing the packages failed" >&2
  exit 1
}
rm -f "$root.log"
echo "Debian 12 root with the packages installed in $((SECONDS - started)) s:"
chroot "$root" dpkg-query -W -f='  ${Package} ${Version}\n' sentrel updater cmdexec

# sentrel in a network namespace of its own, so that port 9091 is free whatever runs here.
check_sentrel() {
  local root=$1 banner=$2
  ip link set lo up
  chroot "$root" /usr/bin/sentrel >/dev/null 2>&1 &
  local pid=$! answer=
  for _ in $(seq 50); do
    answer=$(curl -s http://127.0.0.1:9091/) && break
    sleep 0.2
  done
  kill -TERM "$pid" 2>/dev/null
  local status=0
  wait "$pid" || status=$?
  if [ "$answer" != "$banner" ]; then
    echo "GET / answered '$answer'"
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "exit status $status after SIGTERM"
    return 1
  fi
}
if outcome=$(unshare --net bash -c "$(declare -f check_sentrel); check_sentrel \"\$@\"" _ \
  "$root" "$banner" 2>&1); then
  pass "sentrel answers GET / on port 9091 with its banner and exits 0 on SIGTERM"
else
  fail "sentrel: $outcome"
fi

# check_usage PROGRAM STATUS PATTERN: PROGRAM without arguments exits with STATUS, and its
# standard error matches the grep pattern PATTERN.
check_usage() {
  local program=$1 expected=$2 pattern=$3 status=0 errors
  errors=$(chroot "$root" "$program" 2>&1 >/dev/null) || status=$?
  if [ "$status" -eq "$expected" ] && grep -q "$pattern" <<<"$errors"; then
    pass "$program without arguments exits $expected with its usage"
  else
    fail "$program without arguments: exit $status, stderr: $(head -n 3 <<<"$errors")"
  fi
}
check_usage /usr/bin/updater 1 '^Usage: updater patch-dir install-dir apply-to-dir'
check_usage /usr/bin/zektool 2 'zektool create'

# check_library PATH MACHINE: an ELF file for ELF machine number MACHINE (3 i386, 62 x86-64).
check_library() {
  local path=$1 expected=$2 machine
  machine=$(od -An -tu2 -j18 -N2 "$root$path" 2>/dev/null | tr -d ' ') || machine=missing
  if [ "$machine" = "$expected" ]; then
    pass "$path is there for ELF machine $expected"
  else
    fail "$path: ELF machine '$machine', expected $expected"
  fi
}
check_library /usr/lib/cmdexec/x86_64/libcmdexec.so 62
check_library /usr/lib/cmdexec/i386/libcmdexec.so 3
if dependencies=$(chroot "$root" /lib64/ld-linux-x86-64.so.2 --list \
  /usr/lib/cmdexec/x86_64/libcmdexec.so 2>&1) && ! grep -q 'not found' <<<"$dependencies"; then
  pass "the x86-64 cmdexec library finds every library it needs"
else
  fail "the x86-64 cmdexec library: $dependencies"
fi

# The unit's state as the maintainer scripts leave it, seen from /etc/systemd/system: enabled
# on installation; masked on removal, with the enablement kept for a reinstallation; neither
# after purging.
wants="$root/etc/systemd/system/multi-user.target.wants/sentrel.service"
mask="$root/etc/systemd/system/sentrel.service"
if [ -L "$wants" ]; then
  pass "installing sentrel enabled its unit"
else
  fail "installing sentrel did not enable its unit ($wants missing)"
fi
if ! outcome=$(chroot "$root" dpkg --remove sentrel 2>&1); then
  fail "dpkg --remove sentrel: $outcome"
elif [ "$(readlink "$mask")" != /dev/null ] || [ ! -L "$wants" ]; then
  fail "removing sentrel: mask '$(readlink "$mask")', enablement '$(readlink "$wants")'"
else
  pass "removing sentrel masks its unit and keeps the enablement"
fi
if ! outcome=$(chroot "$root" dpkg --purge sentrel 2>&1); then
  fail "dpkg --purge sentrel: $outcome"
elif [ -L "$wants" ] || [ -L "$mask" ]; then
  fail "purging sentrel left $(ls -l "$wants" "$mask" 2>/dev/null)"
else
  pass "purging sentrel removes its unit's enablement and mask"
fi

echo "check-packages: $failures failure(s)"
[ "$failures" -eq 0 ]
