#!/usr/bin/env bash
# Times mac_grep and mac_glob (in process) on the Linux 6.1 source tree next
# to rg --no-ignore --hidden and fd --no-ignore --hidden --glob, warm cache,
# medians, and prints the ratios. The tree comes from Debian's
# linux-source-6.1 package and is extracted once into a cache folder outside
# the repository. Usage: bench/search.sh [build-dir] (default build-rel).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
cache=${LUMIVAR_BENCH_CACHE:-$HOME/.cache/lumivar-bench}
tarball=/usr/src/linux-source-6.1.tar.xz
if [ ! -f "$tarball" ]; then
  echo "install the linux-source-6.1 package first (apt-get install linux-source-6.1)" >&2
  exit 1
fi
tree=$cache/linux-source-6.1
if [ ! -d "$tree" ]; then
  mkdir -p "$cache"
  tar -xf "$tarball" -C "$cache"
fi
if [ ! -x "$build/bin/bench_search" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$build" -j2 bench_search >/dev/null
fd=$(command -v fd || command -v fdfind)
runs=${RUNS:-5}

median() {  # command...: median wall time in ms over $runs runs
  local times=()
  "$@" >/dev/null 2>&1 || true  # warm up
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p" | awk '{printf "%.1f", $1 / 1000}'
}

rg_opts=(--no-ignore --hidden -g '!.git' -g '!node_modules' -g '!__pycache__' -g '!.venv' -g '!venv')
declare -A peer
for p in "rare:kmem_cache_alloc_node" "common:static" 'regex:\bspin_lock_irq(save|restore)\b'; do
  name=${p%%:*} pat=${p#*:}
  peer["grep files_with_matches $name"]=$(median rg "${rg_opts[@]}" -l -e "$pat" "$tree")
  peer["grep content $name"]=$(median rg "${rg_opts[@]}" -n --no-heading -e "$pat" "$tree")
  peer["grep count $name"]=$(median rg "${rg_opts[@]}" -c -e "$pat" "$tree")
done
peer["glob **/*.c"]=$(median "$fd" --no-ignore --hidden --glob '*.c' "$tree")
peer["glob **/*.h"]=$(median "$fd" --no-ignore --hidden --glob '*.h' "$tree")

"$build/bin/bench_search" "$tree" "$runs" >"$cache/search.tsv"
printf '%-36s %10s %10s %7s\n' case "ours ms" "peer ms" ratio
while IFS=$'\t' read -r name ms _; do
  printf '%-36s %10s %10s %7s\n' "$name" "$ms" "${peer[$name]}" \
    "$(awk -v a="$ms" -v b="${peer[$name]}" 'BEGIN { printf "%.2f", a / b }')"
done <"$cache/search.tsv"
