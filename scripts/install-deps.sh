#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the fuzzers need.
# Non-interactive and idempotent: packages already present are not touched, and nothing is
# printed when everything is in place.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config git
  # service
  libboost-dev libnghttp2-dev libcurl4-openssl-dev
  # updater and archive tools
  libssl-dev liblzma-dev libdivsufsort-dev libgtk-3-dev
  # JNI library, both architectures
  openjdk-17-jdk-headless gcc-multilib g++-multilib
  # tests
  libgtest-dev googletest python3 curl openssl xz-utils xvfb xauth libx11-dev
  protobuf-compiler libprotobuf-dev
  # the check service as operators run it: several instances behind HAProxy, its metrics read
  # by promtool and by a Prometheus server; prlimit (util-linux) for its open-file limit
  haproxy prometheus util-linux
  # Debian packages: dpkg-shlibdeps and file for CPack, systemd-analyze for the unit, a clean
  # Debian root for installing them, Debian's package checker; the manual pages' source format
  # and man for rendering them in their test
  dpkg-dev file systemd mmdebstrap lintian scdoc man-db
  # the container image: podman builds and runs it, jq reads its configuration (iproute2, below,
  # makes the network namespace of its check)
  podman jq
  # benchmarks and fuzzing
  libbenchmark-dev wrk nghttp2-client nginx-light bsdiff time iproute2 eatmydata strace clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
if ! { "${sudo_cmd[@]}" apt-get update -q && \
       "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
