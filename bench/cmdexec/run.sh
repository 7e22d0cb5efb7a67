#!/usr/bin/env bash
# Builds the cmdexec benchmark in a build tree and runs it: spawn-and-wait of /bin/true through
# jniPingExecuteCommand, ProcessBuilder and a plain C loop, on 1 and on 8 threads.
#
# Usage: bench/cmdexec/run.sh [BUILD_DIR [SPAWNS [RUNS]]]
#   BUILD_DIR defaults to build/release (configured with the release preset when missing);
#   SPAWNS per measurement defaults to 2000, RUNS (the best of which is shown) to 3.
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${1:-build/release}
spawns=${2:-2000}
runs=${3:-3}

source bench/build_tree.sh
use_build_tree "$build_dir" cmdexec cmdexec_java cmdexec_spawn_loop cmdexec_bench

java -cp "$build_dir/bench/cmdexec/cmdexec_bench.jar:$build_dir/jni/cmdexec_java.jar" \
  bench.cmdexec.CmdExecBench \
  "$build_dir/jni/x86_64/libcmdexec.so" "$build_dir/bench/cmdexec/cmdexec_spawn_loop" \
  "$spawns" "$runs"
