#!/bin/sh
# Checks i386_gate on any machine, whatever the kernel runs. A file that is neither ELF nor a
# script is refused by every kernel with ENOEXEC, as an i386 program is by a kernel without i386
# support; /bin/true stands for a probe that runs.
#
# Usage: i386_gate_test.sh path/to/i386_gate
set -u
gate=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'neither ELF nor script\n' >"$scratch/refused"
chmod +x "$scratch/refused"

failures=0
# check DESCRIPTION STATUS OUTPUT_PATTERN PROBE PROGRAM [ARGUMENT...]: the gate's exit status
# and the first line of its standard output.
check() {
    description=$1 expected_status=$2 pattern=$3
    shift 3
    output=$("$gate" "$@" 2>/dev/null)
    status=$?
    first_line=$(printf '%s\n' "$output" | head -n 1)
    case $first_line in
    $pattern) matched=1 ;;
    *) matched=0 ;;
    esac
    if [ "$status" -eq "$expected_status" ] && [ "$matched" -eq 1 ]; then
        echo "ok   $description"
    else
        echo "FAIL $description: exit $status, output '$first_line'"
        failures=$((failures + 1))
    fi
}

check "a refused probe skips with the reason" 77 \
    "skipped: this kernel cannot run i386 programs (*Exec format error)" "$scratch/refused" /bin/true
check "a probe that runs hands over to the program and its arguments" 0 "arguments: a b" \
    /bin/true /bin/sh -c 'echo "arguments: $1 $2"' sh a b
check "a probe that runs leaves the program's failure a failure" 1 "" /bin/true /bin/false
check "a missing probe is a failure, not a skip" 2 "" "$scratch/missing" /bin/true
check "a probe that fails is a failure, not a skip" 2 "" /bin/false /bin/true

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
