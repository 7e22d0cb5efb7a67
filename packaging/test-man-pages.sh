#!/bin/sh
# Tests the built manual pages as man(1) shows them.
#
# Usage: test-man-pages.sh [--zektool PROGRAM] PAGE...
#
# Each PAGE renders on an 80-column terminal without a single warning of the formatter, and has
# the sections NAME, SYNOPSIS and DESCRIPTION. With --zektool, the page zektool.1 shows every
# line of the usage that `PROGRAM --help` prints, word for word, so that a command or option
# added to the program cannot be missing from its page. Without man(1) the test reports itself
# skipped (exit 77).
set -eu
if ! command -v man >/dev/null 2>&1; then
    echo "skipped: man(1) is not installed (package man-db)"
    exit 77
fi
zektool=
if [ "${1:-}" = --zektool ]; then
    zektool=$2
    shift 2
fi
failures=0
fail() {
    printf 'FAIL %s\n' "$1"
    failures=$((failures + 1))
}
# The page as plain text; a width far beyond any paragraph keeps each line whole, so nothing is
# wrapped or hyphenated.
plain_text() {
    LC_ALL=C.UTF-8 MANWIDTH=$2 man -l "$1" 2>/dev/null
}

for page in "$@"; do
    name=$(basename "$page" .gz)
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || {
        fail "$name: man exited with status $?"
        continue
    }
    if [ -n "$warnings" ]; then
        fail "$name renders with warnings:"
        printf '%s\n' "$warnings" | sed 's/^/    /'
    else
        echo "ok   $name renders without warnings"
    fi
    text=$(plain_text "$page" 80)
    for section in NAME SYNOPSIS DESCRIPTION; do
        printf '%s\n' "$text" | grep -qx "$section" || fail "$name has no section $section"
    done

    if [ "$name" = zektool.1 ] && [ -n "$zektool" ]; then
        wide=$(plain_text "$page" 1000)
        # The usage lines after "usage:", without their indentation.
        usage_lines=$("$zektool" --help | sed -n 's/^  zektool //p')
        [ -n "$usage_lines" ] || fail "zektool --help printed no usage lines"
        missing=0
        while IFS= read -r usage; do
            if ! printf '%s\n' "$wide" | grep -qF -- "$usage"; then
                fail "$name does not show the usage line '$usage'"
                missing=$((missing + 1))
            fi
        done <<LINES
$usage_lines
LINES
        if [ "$missing" -eq 0 ]; then
            echo "ok   $name shows every usage line of zektool --help"
        fi
    fi
done
echo "test-man-pages: $failures failure(s)"
[ "$failures" -eq 0 ]
