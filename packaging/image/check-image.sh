#!/usr/bin/env bash
# Proves that the container image built from the sentrel package serves GET / on port 9091 as a
# user other than root and stops with status 0 on SIGTERM.
#
# Usage: check-image.sh PACKAGE_DIR   (as root; PACKAGE_DIR holds the sentrel package that
#                                      `--target package` built)
#
# build-image.sh builds the image under a name of this run's own. Then the image is tested
# twice:
# - unpacked: `podman save` writes it as an OCI archive; its configuration must name sentrel as
#   the entry point, a numeric user other than root, port 9091 and SIGTERM as the stop signal,
#   and its one layer, unpacked, is the root in which that entry point runs as that user under
#   chroot, in a network namespace of its own, and must answer GET / over HTTP/1.1 and cleartext
#   HTTP/2. This works on every machine where root may chroot and unshare.
# - with `podman run`, in a named network namespace made for the test. Some machines' cgroups or
#   limits make the OCI runtime refuse every container ("cgroups in hybrid mode not supported",
#   "setrlimit RLIMIT_NOFILE: Operation not permitted"); there, and where podman is missing, this
#   part is reported as skipped with the runtime's reason and does not fail the run.
# The image, the container, the namespace and the unpacked files are removed on every exit.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: check-image.sh PACKAGE_DIR" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "check-image: needs root (mmdebstrap, chroot, network namespaces)" >&2
  exit 2
fi
for program in podman mmdebstrap jq curl ip unshare; do
  if ! command -v "$program" >/dev/null; then
    echo "check-image: $program is missing (bash scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done

here=$(dirname "$(realpath "$0")")
banner='Orvalyn Location Server'
image=localhost/sentrel:check-$$
container=sentrel-check-$$
netns=sentrel-check-$$
work=$(mktemp -d)
cleanup() {
  podman rm --force --ignore --time 0 "$container" >/dev/null 2>&1 || true
  ip netns delete "$netns" 2>/dev/null || true
  podman rmi --ignore "$image" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
skipped=0
pass() { echo "ok   $1"; }
fail() {
  echo "FAIL $1"
  failures=$((failures + 1))
}
skip() {
  echo "skip $1"
  skipped=$((skipped + 1))
}

started=$SECONDS
"$here/build-image.sh" "$1" "$image" >/dev/null
size=$(podman image inspect --format '{{.Size}}' "$image")
echo "image built in $((SECONDS - started)) s, $((size / 1000000)) MB"

# The image as podman saves it: OCI layout, one manifest, its configuration and layers.
podman save --quiet --format oci-archive --output "$work/image.tar" "$image"
mkdir "$work/oci" "$work/root"
tar --extract --file="$work/image.tar" --directory="$work/oci"
blob() { echo "$work/oci/blobs/${1/://}"; }
manifest=$(blob "$(jq -r '.manifests[0].digest' "$work/oci/index.json")")
config=$(jq '.config' "$(blob "$(jq -r '.config.digest' "$manifest")")")
mapfile -t entrypoint < <(jq -r '.Entrypoint // [] | .[]' <<<"$config")
user=$(jq -r '.User' <<<"$config")

if [ "${entrypoint[*]}" = /usr/bin/sentrel ]; then
  pass "the entry point is /usr/bin/sentrel"
else
  fail "the entry point is '${entrypoint[*]}'"
fi
if [[ $user =~ ^[1-9][0-9]*(:[0-9]+)?$ ]]; then
  pass "the image runs as user $user (numeric, not root)"
else
  fail "the image's user is '$user', not a numeric user other than root"
fi
if jq -e '.ExposedPorts | has("9091/tcp")' <<<"$config" >/dev/null; then
  pass "the image exposes 9091/tcp"
else
  fail "the image exposes $(jq -c '.ExposedPorts' <<<"$config")"
fi
stop_signal=$(jq -r '.StopSignal' <<<"$config")
if [ "$stop_signal" = SIGTERM ] || [ "$stop_signal" = 15 ]; then
  pass "the stop signal is SIGTERM"
else
  fail "the stop signal is '$stop_signal'"
fi
if [ "$(jq '.layers | length' "$manifest")" -ne 1 ]; then
  fail "the image has $(jq '.layers | length' "$manifest") layers, build-image.sh makes one"
  echo "check-image: $failures failure(s)"
  exit 1
fi
tar --extract --numeric-owner --file="$(blob "$(jq -r '.layers[0].digest' "$manifest")")" \
  --directory="$work/root"
certificates=$(grep -c 'BEGIN CERTIFICATE' "$work/root/etc/ssl/certs/ca-certificates.crt" || true)
if [ "$certificates" -ge 100 ]; then
  pass "the CA bundle holds $certificates certificates"
else
  fail "the CA bundle holds $certificates certificates"
fi

# answers URL BANNER: GET URL answers BANNER over HTTP/1.1 and over cleartext HTTP/2, within
# 10 s of the service's start. Prints what was wrong otherwise.
answers() {
  local url=$1 banner=$2 answer='' answer2=''
  for _ in $(seq 50); do
    answer=$(curl -s -m 2 "$url") && break
    sleep 0.2
  done
  answer2=$(curl -s -m 2 --http2-prior-knowledge "$url") || true
  if [ "$answer" != "$banner" ] || [ "$answer2" != "$banner" ]; then
    echo "GET / answered '$answer' over HTTP/1.1 and '$answer2' over HTTP/2"
    return 1
  fi
}

# run_unpacked ROOT USER BANNER ENTRYPOINT...: run in a network namespace of its own, so that
# port 9091 is free whatever runs here. The entry point runs in ROOT as USER; its user id, GET /
# and its exit status on SIGTERM are checked (the service exits at once when no check is in
# flight; 35 s bound the wait).
run_unpacked() {
  local root=$1 user=$2 banner=$3
  shift 3
  ip link set lo up
  chroot --userspec="$user" "$root" "$@" >/dev/null 2>&1 &
  local pid=$! status=0 uid
  answers http://127.0.0.1:9091/ "$banner" || status=1
  uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || true
  if [ "$uid" != "${user%%:*}" ]; then
    echo "the service ran as uid '$uid'"
    status=1
  fi
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 350); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    echo "still running 35 s after SIGTERM"
    status=1
  fi
  local exit_status=0
  wait "$pid" || exit_status=$?
  if [ "$exit_status" -ne 0 ]; then
    echo "exit status $exit_status after SIGTERM"
    status=1
  fi
  return "$status"
}
if outcome=$(unshare --net bash -c "$(declare -f answers run_unpacked); run_unpacked \"\$@\"" _ \
  "$work/root" "$user" "$banner" "${entrypoint[@]}" 2>&1); then
  pass "unpacked image: sentrel answers GET / as user $user and exits 0 on SIGTERM"
else
  fail "unpacked image: $outcome"
fi

# The image under podman, in a network namespace made for the test.
ip netns add "$netns"
ip -n "$netns" link set lo up
if ! errors=$(timeout 60 podman run --detach --name "$container" --network "ns:/run/netns/$netns" \
  "$image" 2>&1 >/dev/null); then
  reason=$(grep -m1 -iE 'cgroup|rlimit' <<<"$errors" || true)
  if [ -n "$reason" ]; then
    skip "podman run: the OCI runtime refuses containers on this machine: $reason"
  else
    fail "podman run: $errors"
  fi
elif ! outcome=$(ip netns exec "$netns" bash -c "$(declare -f answers); answers \"\$@\"" _ \
  http://127.0.0.1:9091/ "$banner" 2>&1); then
  fail "podman run: $outcome; log: $(podman logs "$container" 2>&1 | head -n 5)"
else
  container_user=$(podman top "$container" user | tail -n +2) || container_user=''
  timeout 60 podman stop --time 35 "$container" >/dev/null
  exit_code=$(podman inspect --format '{{.State.ExitCode}}' "$container")
  if [ -z "$container_user" ] || [ "$container_user" = root ]; then
    fail "podman run: sentrel ran as user '$container_user'"
  elif [ "$exit_code" -ne 0 ]; then
    fail "podman run: exit code $exit_code after podman stop"
  else
    pass "podman run: sentrel answers GET / as user $container_user and exits 0 on podman stop"
  fi
fi

echo "check-image: $failures failure(s), $skipped skipped"
[ "$failures" -eq 0 ]
