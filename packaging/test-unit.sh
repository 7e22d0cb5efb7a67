#!/bin/sh
# Tests the systemd unit of sentrel as the package installs it.
#
# Usage: test-unit.sh verify|run BUILD_DIR
#
# verify: stages the sentrel component with `cmake --install` and runs `systemd-analyze verify`
#   on its unit, pointed at the staged program (verify insists that ExecStart exists). Any
#   complaint about the unit fails the test.
# run: where systemd is PID 1 and this is root, starts the staged unit under a name of its own,
#   expects the banner from GET / on port 9091, stops it and expects a clean exit. Elsewhere
#   the test reports itself skipped (exit 77) with the reason.
set -eu
mode=$1
build_dir=$2
banner='Orvalyn Location Server'
skip() {
    echo "skipped: $1"
    exit 77
}

case $mode in
verify) base=${TMPDIR:-/tmp} ;;
run)
    [ -d /run/systemd/system ] || skip "systemd is not running as PID 1 on this machine"
    [ "$(id -u)" -eq 0 ] || skip "starting a system unit needs root"
    if curl -s -o /dev/null http://127.0.0.1:9091/; then
        skip "another program already listens on port 9091"
    fi
    # The unit's private /tmp and hidden home directories would hide a program staged there.
    base=/run
    ;;
*)
    echo "usage: test-unit.sh verify|run BUILD_DIR" >&2
    exit 2
    ;;
esac

scratch=$(mktemp -d "$base/sentrel-unit-test.XXXXXX")
unit_name=$(basename "$scratch").service
cleanup() {
    if [ "$mode" = run ]; then
        systemctl stop "$unit_name" 2>/dev/null || true
        rm -f "/run/systemd/system/$unit_name"
        systemctl daemon-reload || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
# The service's throw-away user must reach the staged program.
chmod 755 "$scratch"

DESTDIR="$scratch/root" cmake --install "$build_dir" --component sentrel --prefix /usr >/dev/null
installed_unit="$scratch/root/usr/lib/systemd/system/sentrel.service"
grep -qx 'ExecStart=/usr/bin/sentrel' "$installed_unit" || {
    echo "FAIL: the installed unit does not start /usr/bin/sentrel"
    exit 1
}
# The staged copy of the unit starts the staged program.
staged_unit() {
    sed "s|^ExecStart=/usr/bin/sentrel\$|ExecStart=$scratch/root/usr/bin/sentrel|" "$installed_unit"
}

if [ "$mode" = verify ]; then
    mkdir "$scratch/verify"
    staged_unit >"$scratch/verify/sentrel.service"
    status=0
    findings=$(systemd-analyze verify --man=no "$scratch/verify/sentrel.service" 2>&1) || status=$?
    # Complaints about the host's own units are not this unit's.
    ours=$(printf '%s\n' "$findings" | grep 'sentrel' || true)
    if [ "$status" -ne 0 ] || [ -n "$ours" ]; then
        printf 'FAIL: systemd-analyze verify (exit %s):\n%s\n' "$status" "$findings"
        exit 1
    fi
    echo "ok   systemd-analyze verify finds nothing in sentrel.service"
    exit 0
fi

staged_unit >"/run/systemd/system/$unit_name"
systemctl daemon-reload
systemctl start "$unit_name"
answer=
for _ in $(seq 50); do
    answer=$(curl -s http://127.0.0.1:9091/) && break
    sleep 0.2
done
if [ "$answer" != "$banner" ]; then
    echo "FAIL: GET / on port 9091 answered '$answer', expected '$banner'"
    systemctl status --no-pager "$unit_name" || true
    exit 1
fi
echo "ok   the unit starts and GET / answers the banner"
systemctl stop "$unit_name"
result=$(systemctl show -P Result "$unit_name")
exit_status=$(systemctl show -P ExecMainStatus "$unit_name")
if [ "$result" != success ] || [ "$exit_status" != 0 ]; then
    echo "FAIL: stopping the unit gave result '$result', exit status '$exit_status'"
    exit 1
fi
echo "ok   the unit stops on SIGTERM with exit status 0"
