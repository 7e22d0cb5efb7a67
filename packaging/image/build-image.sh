#!/usr/bin/env bash
# Builds the container image of the check service from the sentrel Debian package, without any
# registry. mmdebstrap extracts the package and the Debian 12 packages that it depends on (apt
# resolves the package's own Depends), plus ca-certificates for HTTPS targets, into a root file
# system with no shell and no package manager; podman imports that as a one-layer image that runs
# /usr/bin/sentrel as user 65532, exposes port 9091 and is stopped with SIGTERM, on which the
# service drains its checks for up to 30 seconds.
#
# Extraction runs no maintainer scripts, so what they and base-files would have made is written
# here from outside: the service's user, the name service configuration, and the CA bundle that
# libcurl reads (update-ca-certificates' concatenation, with every certificate enabled). The
# package manager's state and the documentation other than copyright files are left out.
#
# Usage: build-image.sh PACKAGE_DIR [IMAGE]   (as root; PACKAGE_DIR holds the sentrel package
#                                              that `--target package` built; IMAGE defaults to
#                                              localhost/sentrel:VERSION)
# Prints the image's name on standard output.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: build-image.sh PACKAGE_DIR [IMAGE]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "build-image: needs root (mmdebstrap's root mode, podman's image store)" >&2
  exit 2
fi

found=("$(realpath "$1")"/sentrel_*.deb)
if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
  echo "build-image: expected one sentrel_*.deb in $1" >&2
  exit 1
fi
package=${found[0]}
# An image tag takes letters, digits, '_', '.' and '-': 0.1.0~devcerts becomes 0.1.0-devcerts.
version=$(dpkg-deb --field "$package" Version)
image=${2:-localhost/sentrel:$(tr -c 'A-Za-z0-9_.\n-' '-' <<<"$version")}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
# apt takes a package file by its path, which must be the same inside the new root: the setup
# hook copies the package there, into /tmp of the root, which is emptied afterwards.
staged=$work/staged
mkdir "$staged"
cp "$package" "$staged/"
if ! mmdebstrap --variant=extract --mode=root --quiet \
  --include="$staged/$(basename "$package")" --include=ca-certificates \
  --setup-hook="mkdir -p \"\$1$staged\" && cp \"$staged\"/*.deb \"\$1$staged/\"" \
  bookworm "$root" >"$work/mmdebstrap.log" 2>&1; then
  cat "$work/mmdebstrap.log" >&2
  echo "build-image: making the root file system failed" >&2
  exit 1
fi
find "$root/tmp" -mindepth 1 -delete

cat >"$root/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/usr/sbin/nologin
sentrel:x:65532:65532:sentrel:/nonexistent:/usr/sbin/nologin
PASSWD
cat >"$root/etc/group" <<'GROUP'
root:x:0:
sentrel:x:65532:
GROUP
cat >"$root/etc/nsswitch.conf" <<'NSSWITCH'
passwd: files
group: files
hosts: files dns
NSSWITCH
find "$root/usr/share/ca-certificates" -name '*.crt' -print0 | sort -z |
  xargs -0 awk 1 >"$root/etc/ssl/certs/ca-certificates.crt"

# The runtime provides /etc/hostname and /etc/resolv.conf; mmdebstrap copied the build machine's.
rm -rf "$root/etc/hostname" "$root/etc/resolv.conf" "$root/etc/fstab" \
  "$root/etc/apt" "$root/etc/dpkg" "$root/var/lib/apt" "$root/var/cache/apt" \
  "$root/var/lib/dpkg" "$root/var/log"/* "$root/usr/share/man" "$root/usr/share/locale" \
  "$root/usr/share/lintian" "$root/usr/share/bash-completion" "$root/usr/share/gdb"
find "$root/usr/share/doc" -mindepth 1 ! -type d ! -name copyright -delete
find "$root/usr/share/doc" -mindepth 1 -type d -empty -delete

tar --create --sort=name --numeric-owner --directory="$root" --file="$work/root.tar" .
podman import --quiet \
  --change 'ENTRYPOINT ["/usr/bin/sentrel"]' \
  --change 'USER 65532:65532' \
  --change 'EXPOSE 9091/tcp' \
  --change 'STOPSIGNAL SIGTERM' \
  --change "LABEL org.opencontainers.image.version=$version" \
  --message "sentrel $version" \
  "$work/root.tar" "$image" >/dev/null
echo "$image"
