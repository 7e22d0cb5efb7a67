#!/bin/sh
# Tests the systemd unit of sentrel as the package installs it.
#
# Usage: test-unit.sh verify|run BUILD_DIR
#
# verify: stages the sentrel component with `cmake --install` and runs `systemd-analyze verify`
#   on its unit, pointed at the staged program (verify insists that ExecStart exists). Any
#   complaint about the unit fails the test.
#   The installed unit starts the program with SENTREL_ARGS from /etc/default/sentrel, which the
#   component installs with every line commented out but an empty SENTREL_ARGS.
# run: where systemd is PID 1 and this is root, starts the staged unit under a name of its own,
#   with SENTREL_ARGS="--log-level info" in an options file of its own; expects the banner from
#   GET / on port 9091 and the "listening" record in the unit's journal, stops it and expects a
#   clean exit. Elsewhere the test reports itself skipped (exit 77) with the reason.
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
grep -qx 'ExecStart=/usr/bin/sentrel $SENTREL_ARGS' "$installed_unit" || {
    echo "FAIL: the installed unit does not start /usr/bin/sentrel with \$SENTREL_ARGS"
    exit 1
}
grep -qx 'EnvironmentFile=-/etc/default/sentrel' "$installed_unit" || {
    echo "FAIL: the installed unit does not read /etc/default/sentrel"
    exit 1
}
options_file="$scratch/root/etc/default/sentrel"
if [ "$(grep -v '^#' "$options_file")" != 'SENTREL_ARGS=""' ]; then
    echo "FAIL: $options_file sets more than an empty SENTREL_ARGS:"
    cat "$options_file"
    exit 1
fi
echo "ok   the unit takes SENTREL_ARGS from /etc/default/sentrel, empty as installed"
# The staged copy of the unit starts the staged program with the staged options file.
staged_unit() {
    sed -e "s|^ExecStart=/usr/bin/sentrel |ExecStart=$scratch/root/usr/bin/sentrel |" \
        -e "s|^EnvironmentFile=-/etc/default/sentrel\$|EnvironmentFile=-$options_file|" "$installed_unit"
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

echo 'SENTREL_ARGS="--log-level info"' >"$options_file"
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
if ! journalctl -q -u "$unit_name" -o cat | grep -q ' INFO sentrel::server listening on \[::\]:9091 '; then
    echo "FAIL: the unit's journal holds no record that the service listens:"
    journalctl -q -u "$unit_name" -o cat --no-pager || true
    exit 1
fi
echo "ok   with --log-level info from SENTREL_ARGS, the journal shows the service's records"
systemctl stop "$unit_name"
result=$(systemctl show -P Result "$unit_name")
exit_status=$(systemctl show -P ExecMainStatus "$unit_name")
if [ "$result" != success ] || [ "$exit_status" != 0 ]; then
    echo "FAIL: stopping the unit gave result '$result', exit status '$exit_status'"
    exit 1
fi
echo "ok   the unit stops on SIGTERM with exit status 0"
