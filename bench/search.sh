#!/usr/bin/env bash
# Times mac_grep and mac_glob (in process) on the Linux 6.1 source tree next
# to rg --no-ignore --hidden and fd --no-ignore --hidden --glob, warm cache,
# and prints medians and ratios. Each run of ours is followed by a run of the
# peer, so that a drift in the machine's speed hits both alike. Then the same
# cases once more through the whole helper (local service, job round trip)
# for reference. The tree comes from Debian's linux-source-6.1 package and is
# extracted once into a cache folder outside the repository.
# Usage: bench/search.sh [build-dir] (default build-rel); RUNS=N (default 5);
# CMAKE_FLAGS="..." adds options when the build folder is first configured,
# e.g. CMAKE_FLAGS=-DLUMIVAR_PORTABLE=ON bench/search.sh build-rel-portable
# for the portable folder listing in place of the Linux one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
cache=${LUMIVAR_BENCH_CACHE:-$HOME/.cache/lumivar-bench}
tarball=/usr/src/linux-source-6.1.tar.xz
if [ ! -f "$tarball" ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get install -y -qq linux-source-6.1 >/dev/null
fi
tree=$cache/linux-source-6.1
if [ ! -d "$tree" ]; then
  mkdir -p "$cache"
  tar -xf "$tarball" -C "$cache"
fi
if [ ! -f "$build/build.ninja" ]; then
  # shellcheck disable=SC2086
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMIVAR_BENCH=ON ${CMAKE_FLAGS:-} >/dev/null
fi
ninja -C "$build" -j2 bench_search lumivar-helper lumivar-local-service >/dev/null
fd=$(command -v fd || command -v fdfind)
runs=${RUNS:-5}

rg_opts=(--no-ignore --hidden -g '!.git' -g '!node_modules' -g '!__pycache__' -g '!.venv' -g '!venv')
declare -A patterns=([rare]=kmem_cache_alloc_node [common]=static [regex]='\bspin_lock_irq(save|restore)\b')
declare -A modes=([files_with_matches]=-l [content]='-n --no-heading' [count]=-c)

peer() {  # case name: runs the peer's equivalent command
  local words=($1)
  if [ "${words[0]}" = glob ]; then
    "$fd" --no-ignore --hidden --glob "${words[1]#\*\*/}" "$tree"
  else
    # shellcheck disable=SC2086
    rg "${rg_opts[@]}" ${modes[${words[1]}]} -e "${patterns[${words[2]}]}" "$tree"
  fi
}
now_us() { echo $(($(date +%s%N) / 1000)); }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

cases=()
for p in rare common regex; do
  for m in files_with_matches content count; do cases+=("grep $m $p"); done
done
cases+=("glob **/*.c" "glob **/*.h")

portable=$(sed -n 's/^LUMIVAR_PORTABLE:BOOL=//p' "$build/CMakeCache.txt")
echo "build $build, portable paths ${portable:-OFF};$(uptime | sed 's/.*,\( *load\)/\1/')"
printf '%-36s %10s %10s %7s\n' case "ours ms" "peer ms" ratio
for c in "${cases[@]}"; do
  "$build/bin/bench_search" "$tree" 1 "$c" >/dev/null  # warm up
  peer "$c" >/dev/null 2>&1 || true
  ours=() theirs=()
  for _ in $(seq "$runs"); do
    ours+=("$("$build/bin/bench_search" "$tree" 1 "$c" | cut -f2)")
    t0=$(now_us)
    peer "$c" >/dev/null 2>&1 || true
    t1=$(now_us)
    theirs+=("$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.1f", d / 1000 }')")
  done
  a=$(median "${ours[@]}") b=$(median "${theirs[@]}")
  printf '%-36s %10s %10s %7s\n' "$c" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')"
done

# The same cases through the whole helper: local service, pairing, take,
# authorization, result. The wall time of one submit, median of $runs.
work=$(mktemp -d "${TMPDIR:-/tmp}/lumivar-bench-search.XXXXXX")
service_pid="" helper_pid=""
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/data"
"$build/bin/lumivar-local-service" serve --take-hold-ms 2000 >"$work/service.out" &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/service.out" ] && break; sleep 0.05; done
read -r line <"$work/service.out"
port=${line#port=} port=${port%% *} code=${line##*code=}
echo "$code" | HOME="$work/home" TMPDIR="$work" LUMIVAR_HEADLESS=1 SHELL=/bin/bash \
  LUMIVAR_DATA_DIR="$work/data" LUMIVAR_TEST_SETTINGS="$work/settings.json" \
  LUMIVAR_TEST_FOLDER="$tree" LUMIVAR_TEST_LOCAL_ANSWER=allow \
  "$build/bin/lumivar-helper" --pair-local "$port" 2>"$work/helper.err" &
helper_pid=$!
submit() {
  "$build/bin/lumivar-local-service" submit --port "$port" --wait-ms 120000 "$1"
}
submit '{"tool":"device_choose_folder"}' >/dev/null
echo
printf '%-36s %10s\n' "case (through the helper)" "ms"
for c in "${cases[@]}"; do
  words=($c)
  if [ "${words[0]}" = glob ]; then
    job=$(printf '{"tool":"mac_glob","scope":"b","arguments":{"pattern":"%s","path":"%s"}}' "${words[1]}" "$tree")
  else
    pat=${patterns[${words[2]}]//\\/\\\\}
    job=$(printf '{"tool":"mac_grep","scope":"b","arguments":{"pattern":"%s","path":"%s","output_mode":"%s"}}' \
      "$pat" "$tree" "${words[1]}")
  fi
  submit "$job" | grep -q '"ok":true' || { echo "job failed: $job" >&2; exit 1; }
  times=()
  for _ in $(seq "$runs"); do
    t0=$(now_us)
    submit "$job" >/dev/null
    t1=$(now_us)
    times+=("$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.1f", d / 1000 }')")
  done
  printf '%-36s %10s\n' "$c" "$(median "${times[@]}")"
done
