# Sourced by the benchmark scripts, which run from the project's root.
# use_build_tree DIR TARGET...: builds the TARGETs in the build tree DIR; build/release is
# configured with the release preset when it is missing, any other DIR must be configured.
use_build_tree() {
  local dir=$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    if [ "$dir" != build/release ]; then
      echo "$0: $dir is not a configured build tree" >&2
      exit 2
    fi
    cmake --preset release >/dev/null
  fi
  cmake --build "$dir" -j2 --target "$@" >/dev/null
}
