# Sourced by the bench scripts, from the top of the checkout: the packages they need, an
# optimised build of the named targets in build-bench, a scratch directory $work, and the
# private nginx functions of scripts/nginx.sh; nginx is stopped and $work removed on exit.

. scripts/nginx.sh
bench_build_dir=$PWD/build-bench

# bench_build TARGET...: builds the targets (bench_<name> programs or kelvo).
bench_build() {
  scripts/deps.sh bench
  cmake -S . -B "$bench_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF >/dev/null
  cmake --build "$bench_build_dir" -j "$(nproc)" --target "$@" >/dev/null
}

bench_cleanup() {
  nginx_stop
  rm -rf "$work"
}

# bench_workdir: makes $work (readable by nginx) and arranges the clean-up.
bench_workdir() {
  work=$(mktemp -d /tmp/kelvo-bench-XXXXXX)
  chmod 755 "$work"
  trap bench_cleanup EXIT
}
