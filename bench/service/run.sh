#!/usr/bin/env bash
# Service benchmark, one bounded run on loopback (about 5 minutes).
#
# Rate and latency: checks per second and latency of sentrel (wrk posting a fixed WebsiteRequest)
#   against the plain libcurl multi program doing the same GETs, at concurrency 1, 16 and 64,
#   and the CPU time each spends per check (user + system, all threads).
# Memory per in-flight check: resident memory with 1,000 checks held open against a target that
#   drips its body, next to the plain program's memory per in-flight transfer.
# Held checks: 1,000, 5,000 and 10,000 checks held over h2c against a dripping target, the
#   service's CPU, resident memory and open files, and the latency of fast checks meanwhile,
#   next to an event-based plain libcurl program holding the same transfers.
# Metrics off and on: the rate at concurrency 64 and the CPU time per check at concurrency 1,
#   without the metrics listener and with it (scraped every second, as by Prometheus), runs
#   alternating, the median of each.
#
# The service and the plain program run on CPU 0; nginx and the load generators on CPU 1.
# usage: bench/service/run.sh [BUILD_DIR]     (default build/release)
#        BENCH_SECONDS (10) sets the length of a rate run, BENCH_HELD ("1000 5000 10000") the
#        counts of held checks, BENCH_PARTS ("rate memory held metrics") the parts that run,
#        BENCH_METRICS_RUNS (3) the runs of each mode in the metrics part.
set -euo pipefail

# Port 9091 is fixed: run in a private network namespace when we can, so that a service already
# running on this machine is neither measured nor disturbed.
if [ -z "${SENTREL_BENCH_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  exec env SENTREL_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
sentrel=$build/service/sentrel
reference=$build/bench/service/curl_multi_reference
for f in "$sentrel" "$reference"; do
  [ -x "$f" ] || { echo "missing $f: build the release preset first" >&2; exit 1; }
done
for tool in wrk h2load nginx protoc taskset ss; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done
# The open-file limit of sentrel's unit, 65536, when we may raise it that far.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -gt 65536 ]; then hard=65536; fi
ulimit -n 65536 2>/dev/null || ulimit -n "$hard"

seconds=${BENCH_SECONDS:-10}
target_port=18080
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- target -------------------------------------------------------------------------------
# nginx's workers run as an unprivileged user: they must be able to read the pages.
chmod 755 "$work"
mkdir -p "$work/www"
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/www/page.html"
head -c 1048576 /dev/zero >"$work/www/slow.bin"
head -c 4096 /dev/zero >"$work/www/drip.bin"
sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$target_port|g" "$root/bench/service/nginx.conf.in" >"$work/nginx.conf"
taskset -c 1 nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 1
}
start_sentrel() {  # [OPTION...]
  taskset -c 0 "$sentrel" "$@" >>"$work/sentrel.out" 2>&1 &
  sentrel_pid=$!
  pids+=($sentrel_pid)
  wait_for_port 9091
}
stop_sentrel() {  # SIGINT: at once, without waiting for the checks in flight
  kill -INT "$sentrel_pid"
  wait "$sentrel_pid" 2>/dev/null || true
}
wait_for_port $target_port
parts=" ${BENCH_PARTS:-rate memory held metrics} "
part() { [[ $parts == *" $1 "* ]]; }

proto_dir=$root/service/messages
package=$(sed -n 's/^package \([A-Za-z0-9_.]*\);/\1/p' "$proto_dir/website.proto")
encode_request() {  # $1: text-format WebsiteRequest, $2: output file
  printf '%s\n' "$1" | protoc --encode="$package.WebsiteRequest" -I "$proto_dir" "$proto_dir/website.proto" >"$2"
}

# wrk prints latencies as e.g. 87.00us, 1.20ms or 1.05s; print them in microseconds.
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else if (v ~ /s$/) print n * 1000000; else print n
  }'
}

resident_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# CPU time of a running process, all its threads, in nanoseconds (the scheduler's own account,
# finer than the clock ticks of /proc/PID/stat).
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ ns += $1 } END { printf "%.0f", ns }'; }

# Checks posted by wrk to the running sentrel for `seconds` at concurrency $1; prints the rate,
# the p50 and p99 latencies in microseconds and the service's CPU time per check in
# microseconds. Any answer other than 2xx ends the benchmark.
sentrel_checks() {
  local cpu_before wrk_out rate p50 p99 checks
  cpu_before=$(cpu_ns "$sentrel_pid")
  wrk_out=$(taskset -c 1 wrk -t1 -c"$1" -d"${seconds}s" --latency \
    -s "$root/bench/service/post_check.lua" http://127.0.0.1:9091/monitor/website)
  if grep -q 'Non-2xx' <<<"$wrk_out"; then
    echo "sentrel answered non-2xx statuses:" >&2
    echo "$wrk_out" >&2
    exit 1
  fi
  rate=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$wrk_out")
  p50=$(to_us "$(awk '$1 == "50%" { print $2 }' <<<"$wrk_out")")
  p99=$(to_us "$(awk '$1 == "99%" { print $2 }' <<<"$wrk_out")")
  checks=$(awk '/ requests in / { print $1 }' <<<"$wrk_out")
  awk -v r="$rate" -v a="$p50" -v b="$p99" -v t="$(($(cpu_ns "$sentrel_pid") - cpu_before))" \
    -v n="$checks" 'BEGIN { print r, a, b, t / 1e3 / n }'
}

page_url="http://127.0.0.1:$target_port/page.html"
encode_request "url: \"$page_url\"" "$work/page.req"

# --- rate and latency ------------------------------------------------------------------------
if part rate; then
start_sentrel
export CHECK_REQUEST_FILE=$work/page.req
printf '\nChecks of a 1 KiB page, %ss per run (service and plain program on CPU 0)\n' "$seconds"
printf '%-12s %14s %10s %10s %10s   %14s %10s %10s %10s   %10s %12s\n' concurrency \
  'sentrel/s' 'p50 us' 'p99 us' 'CPU us/chk' 'libcurl/s' 'p50 us' 'p99 us' 'CPU us/chk' \
  'rate ratio' 'p50 delta us'
for concurrency in 1 16 64; do
  measured=$(sentrel_checks "$concurrency")
  read -r rate p50 p99 cpu <<<"$measured"
  /usr/bin/time -f '%U %S' -o "$work/ref.cpu" taskset -c 0 "$reference" rate "$page_url" \
    "$concurrency" "$seconds" >"$work/ref.out"
  read -r ref_rate ref_p50 ref_p99 ref_count ref_errors <"$work/ref.out"
  [ "$ref_errors" -eq 0 ] || echo "warning: the plain program saw $ref_errors failed transfers" >&2
  ref_cpu=$(awk -v n="$ref_count" '{ print ($1 + $2) * 1e6 / n }' "$work/ref.cpu")
  printf '%-12s %14s %10.0f %10.0f %10.1f   %14s %10s %10s %10.1f   %10.2f %12.0f\n' "$concurrency" \
    "$rate" "$p50" "$p99" "$cpu" "$ref_rate" "$ref_p50" "$ref_p99" "$ref_cpu" \
    "$(awk -v a="$rate" -v b="$ref_rate" 'BEGIN { print a / b }')" \
    "$(awk -v a="$p50" -v b="$ref_p50" 'BEGIN { print a - b }')"
done
echo "Goals: rate ratio at concurrency 64 >= 0.5; p50 delta at concurrency 1 <= 60 us."

# The p50 delta above includes the load generator's round trip to the service across the two
# CPUs, which the plain program does not make. For scale: the same round trip for the service's
# banner (GET /), which makes no check.
floor_out=$(taskset -c 1 wrk -t1 -c1 -d"${seconds}s" --latency http://127.0.0.1:9091/)
floor_p50=$(to_us "$(awk '$1 == "50%" { print $2 }' <<<"$floor_out")")
printf 'GET / on sentrel at concurrency 1 (the client round trip inside the delta): p50 %.0f us\n\n' "$floor_p50"
stop_sentrel
fi

# --- memory per in-flight check --------------------------------------------------------------
if part memory; then
start_sentrel
held=1000
hold_seconds=15
slow_url="http://127.0.0.1:$target_port/slow.bin"
encode_request "url: \"$slow_url\" request_timeout: 120000" "$work/slow.req"
export CHECK_REQUEST_FILE=$work/slow.req

before=$(resident_kib "$sentrel_pid")
taskset -c 1 wrk -t2 -c$held -d"$((hold_seconds + 5))s" --timeout 60s \
  -s "$root/bench/service/post_check.lua" http://127.0.0.1:9091/monitor/website >/dev/null 2>&1 &
wrk_pid=$!
pids+=($wrk_pid)
sleep "$hold_seconds"
during=$(resident_kib "$sentrel_pid")
in_flight=$(ss -Htn state established "( sport = :9091 )" | wc -l)
kill "$wrk_pid" 2>/dev/null || true

read -r ref_before ref_during ref_in_flight < <(taskset -c 0 "$reference" hold "$slow_url" "$held" "$hold_seconds")

printf '\n%s checks held in flight against a dripping target for %ss\n' "$held" "$hold_seconds"
printf '%-28s %12s %12s %14s\n' program 'in flight' 'RSS delta' 'KiB per check'
printf '%-28s %12s %10s KiB %14.1f\n' sentrel "$in_flight" "$((during - before))" \
  "$(awk -v d="$((during - before))" -v n="$in_flight" 'BEGIN { print (n > 0 ? d / n : 0) }')"
printf '%-28s %12s %10s KiB %14.1f\n' 'plain libcurl multi' "$ref_in_flight" "$((ref_during - ref_before))" \
  "$(awk -v d="$((ref_during - ref_before))" -v n="$ref_in_flight" 'BEGIN { print (n > 0 ? d / n : 0) }')"
echo "Goal: at most 32 KiB per in-flight check."
stop_sentrel
fi

# --- held checks ------------------------------------------------------------------------------
if part held; then
# A target that drips its body (4 KiB at 64 bytes a second, about a minute per check), the checks
# posted over h2c with 100 streams a connection. Each count gets a fresh service. Its CPU is
# taken over `window` seconds once every check is under way, as is the plain program's; a fast
# check's latency is the mean of 300 posted one at a time. The plain program makes the same fast
# transfers itself, idle and while it holds, which shows what holding costs libcurl alone.
window=8
drip_url="http://127.0.0.1:$target_port/drip.bin"
encode_request "url: \"$drip_url\" request_timeout: 120000" "$work/drip.req"

h2post() {  # $1 request file, $2 checks, $3 connections, $4 streams a connection
  taskset -c 1 h2load -n "$2" -c "$3" -m "$4" -d "$1" -H 'content-type: application/protobuf' \
    http://127.0.0.1:9091/monitor/website
}
fast_check_us() {
  local out
  out=$(h2post "$work/page.req" 300 1 1)
  if ! grep -q '^status codes: 300 2xx' <<<"$out"; then
    echo "fast checks did not all answer 200:" >&2
    echo "$out" >&2
    exit 1
  fi
  to_us "$(awk '/^time for request:/ { print $6 }' <<<"$out")"
}

printf '\nChecks held against a dripping target; CPU over %ss once all are under way (one core = 100 %%)\n' "$window"
printf '%-8s %10s %8s %10s %9s %12s %12s   %10s %8s %10s %12s %12s   %9s %9s\n' held \
  'in flight' 'CPU %' 'KiB/check' 'files' 'fast idle us' 'fast held us' 'plain held' 'CPU %' \
  'KiB/check' 'fast idle us' 'fast held us' 'CPU ratio' 'KiB ratio'
for held in ${BENCH_HELD:-1000 5000 10000}; do
  start_sentrel
  idle_us=$(fast_check_us)
  before=$(resident_kib "$sentrel_pid")
  h2post "$work/drip.req" "$held" $(((held + 99) / 100)) 100 >/dev/null 2>&1 &
  load_pid=$!
  pids+=($load_pid)
  sleep "$window"
  cpu_before=$(cpu_ns "$sentrel_pid")
  sleep "$window"
  cpu=$(awk -v t="$(($(cpu_ns "$sentrel_pid") - cpu_before))" -v w="$window" \
    'BEGIN { print t / 1e9 / w * 100 }')
  held_us=$(fast_check_us)
  during=$(resident_kib "$sentrel_pid")
  in_flight=$(ss -Htn state established "( dport = :$target_port )" | wc -l)
  files=$(find "/proc/$sentrel_pid/fd" -mindepth 1 | wc -l)
  kill "$load_pid" 2>/dev/null || true
  wait "$load_pid" 2>/dev/null || true
  stop_sentrel

  read -r ref_before ref_during ref_in_flight ref_cpu ref_idle_us ref_held_us < <(taskset -c 0 \
    "$reference" hold-events "$drip_url" "$held" $((2 * window)) "$page_url")
  kib=$(awk -v d="$((during - before))" -v n="$in_flight" 'BEGIN { print (n > 0 ? d / n : 0) }')
  ref_kib=$(awk -v d="$((ref_during - ref_before))" -v n="$ref_in_flight" 'BEGIN { print (n > 0 ? d / n : 0) }')
  printf '%-8s %10s %8.1f %10.1f %9s %12.0f %12.0f   %10s %8.1f %10.1f %12.0f %12.0f   %9.2f %9.2f\n' \
    "$held" "$in_flight" "$cpu" "$kib" "$files" "$idle_us" "$held_us" "$ref_in_flight" "$ref_cpu" \
    "$ref_kib" "$ref_idle_us" "$ref_held_us" "$(awk -v a="$cpu" -v b="$ref_cpu" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
    "$(awk -v a="$kib" -v b="$ref_kib" 'BEGIN { print (b > 0 ? a / b : 0) }')"
done
echo "Goals: CPU ratio <= 2 at 1,000 and 5,000 held; fast held <= 2 times fast idle at 5,000;"
echo "       10,000 held within 65,536 open files; KiB ratio <= 1.2."
fi

# --- metrics off and on -----------------------------------------------------------------------
# The checks of the rate part, by a service without the metrics listener and by one with it,
# scraped every second as Prometheus would. Other work on the machine moves such figures by more
# than the difference sought, so the two modes run in pairs, back to back (the first of a pair
# alternating), each run with a fresh service; the figure is the median of the pairs' ratios,
# beside the median of each mode.
if part metrics; then
export CHECK_REQUEST_FILE=$work/page.req
metrics_port=9100
runs=${BENCH_METRICS_RUNS:-7}
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
measure_mode() {  # $1 off|on: sets rate (at concurrency 64) and cpu (us per check at 1)
  local scraper_pid measured
  if [ "$1" = on ]; then
    start_sentrel --metrics-listen "127.0.0.1:$metrics_port"
    wait_for_port "$metrics_port"
    taskset -c 1 bash -c "while curl -sf -o /dev/null http://127.0.0.1:$metrics_port/metrics; do sleep 1; done" &
    scraper_pid=$!
    pids+=($scraper_pid)
  else
    start_sentrel
  fi
  measured=$(sentrel_checks 64)
  rate=$(awk '{ print $1 }' <<<"$measured")
  measured=$(sentrel_checks 1)
  cpu=$(awk '{ print $4 }' <<<"$measured")
  stop_sentrel
  [ "$1" = off ] || wait "$scraper_pid" 2>/dev/null || true
}
declare -A rates=() cpus=()
rate_ratios='' cpu_ratios=''
for run in $(seq "$runs"); do
  order='off on'
  [ $((run % 2)) -eq 0 ] && order='on off'
  for mode in $order; do
    measure_mode "$mode"
    rates[$mode]="$rate"
    cpus[$mode]="$cpu"
  done
  rate_ratios+="$(awk -v a="${rates[on]}" -v b="${rates[off]}" 'BEGIN { print a / b }') "
  cpu_ratios+="$(awk -v a="${cpus[on]}" -v b="${cpus[off]}" 'BEGIN { print a / b }') "
  all_rates_off+="${rates[off]} "; all_rates_on+="${rates[on]} "
  all_cpus_off+="${cpus[off]} "; all_cpus_on+="${cpus[on]} "
done
printf '\nMetrics off and on: checks of a 1 KiB page, %s pairs of runs of %ss each\n' "$runs" "$seconds"
printf '%-34s %12s %12s %22s\n' '' 'metrics off' 'metrics on' 'on/off (median of pairs)'
printf '%-34s %12.0f %12.0f %22.3f\n' 'checks/s at concurrency 64' "$(median <<<"$all_rates_off")" \
  "$(median <<<"$all_rates_on")" "$(median <<<"$rate_ratios")"
printf '%-34s %12.2f %12.2f %22.3f\n' 'CPU us per check at concurrency 1' "$(median <<<"$all_cpus_off")" \
  "$(median <<<"$all_cpus_on")" "$(median <<<"$cpu_ratios")"
echo "pairs, checks/s on/off: $rate_ratios"
echo "pairs, CPU per check on/off: $cpu_ratios"
echo "Goal: metrics on within 2 % of off (rate on/off >= 0.98, CPU on/off <= 1.02)."
fi
