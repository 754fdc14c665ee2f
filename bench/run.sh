#!/usr/bin/env bash
# Times dirtree against the floor (bench/floor.cpp: the least work that prints
# the same bytes) and against the tools a user would reach for, on trees made
# once in a cache directory and on /usr.  Prints a Markdown table of medians,
# ratios to the floor and peak memory, then the system calls of dirtree and
# the floor on the tree of small directories.
#
#   bash bench/run.sh            from the project's root
#
# Environment: DIRTREE_BENCH_CACHE (where the trees are kept, default
# ~/.cache/dirtree-bench), ROUNDS (timed runs of each command per tree, at
# least 5; default 7).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

rounds=${ROUNDS:-7}
((rounds >= 5)) || { echo "ROUNDS must be at least 5" >&2; exit 2; }
cache=${DIRTREE_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dirtree-bench}

# Tools: Debian's hyperfine, GNU time and strace.
need=()
command -v hyperfine > /dev/null || need+=(hyperfine)
[[ -x /usr/bin/time ]] || need+=(time)
command -v strace > /dev/null || need+=(strace)
if ((${#need[@]} > 0)); then
  if ((EUID == 0)); then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
  else
    echo "missing: ${need[*]} (apt-get install ${need[*]})" >&2
    exit 2
  fi
fi

# Builds: dirtree from the release preset, the floor and the tree maker here.
cmake --preset release > /dev/null
cmake --build --preset release --target dirtree > /dev/null
mkdir -p build/bench
for tool in floor make_tree; do
  g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -o "build/bench/$tool" "bench/$tool.cpp"
done
dirtree=$root/build/release/dirtree
floor=$root/build/bench/floor

# Trees, made once: the marker file says a tree is complete.
mkdir -p "$cache"
make_tree() {  # name kind count
  if [[ ! -e "$cache/$1.done" ]]; then
    echo "making $cache/$1 ($2, $3) ..." >&2
    rm -rf -- "${cache:?}/$1"
    "$root/build/bench/make_tree" "$2" "$cache/$1" "$3"
    touch "$cache/$1.done"
  fi
}
make_tree small small 1000000
make_tree flat flat 300000
make_tree chain chain 8000

# The chain needs a descriptor per level, for dirtree, the floor and the peers.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) > 8100)) || { echo "the descriptor limit ($(ulimit -n)) is too low for the chain" >&2; exit 2; }

trees=("small:$cache/small" "flat:$cache/flat" "chain:$cache/chain" "usr:/usr")
names=(dirtree floor find find-printf du-a ls-lRUa)
commands_for() {  # dir -> one command per name, for hyperfine -N
  printf '%s\n' "$dirtree $1" "$floor $1" "find $1" "find $1 -printf '%s\\n'" "du -a $1" "ls -lRUa $1"
}

# The same bytes, or the timings mean nothing.
for entry in "${trees[@]}"; do
  dir=${entry#*:}
  cmp <("$dirtree" "$dir") <("$floor" "$dir") > /dev/null ||
    { echo "dirtree and the floor differ on $dir" >&2; exit 1; }
done
echo "dirtree's output equals the floor's on every tree" >&2

results=$(mktemp -d)
trap 'rm -rf -- "$results"' EXIT

for entry in "${trees[@]}"; do
  tree=${entry%%:*} dir=${entry#*:}
  mapfile -t commands < <(commands_for "$dir")
  hyperfine_args=()
  for i in "${!names[@]}"; do hyperfine_args+=(-n "${names[$i]}" "${commands[$i]}"); done
  echo "timing $tree ($dir) ..." >&2
  # Warm the cache, then alternate: every round runs each command once.
  hyperfine -N -i --style none --runs 1 "${hyperfine_args[@]}" > /dev/null 2>&1
  for ((r = 1; r <= rounds; r++)); do
    hyperfine -N -i --style none --runs 1 --export-csv "$results/$tree.$r.csv" \
      "${hyperfine_args[@]}" > /dev/null 2>&1
  done
  for i in "${!names[@]}"; do
    # Peak resident memory in KiB; GNU time prints it last.
    read -r -a argv <<< "${commands[$i]}"
    [[ ${names[$i]} == find-printf ]] && argv=(find "$dir" -printf '%s\n')
    /usr/bin/time -f '%M' -o "$results/$tree.${names[$i]}.rss" "${argv[@]}" > /dev/null 2>&1 || true
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "dirtree benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
  "Linux $(uname -r), $(df --output=fstype "$cache" | tail -n 1) file system; medians of $rounds alternating runs, warm cache"
echo
echo "| tree | command | median s | ratio to floor | peak RSS MiB |"
echo "|---|---|---:|---:|---:|"
for entry in "${trees[@]}"; do
  tree=${entry%%:*}
  declare -A time=()
  for name in "${names[@]}"; do
    time[$name]=$(cat "$results/$tree".*.csv | awk -F, -v n="$name" '$1 == n { print $4 }' | median)
  done
  for name in "${names[@]}"; do
    rss=$(tail -n 1 "$results/$tree.$name.rss")
    awk -v t="$tree" -v n="$name" -v s="${time[$name]}" -v f="${time[floor]}" -v k="$rss" \
      'BEGIN { printf "| %s | %s | %.3f | %.2f | %.1f |\n", t, n, s, s / f, k / 1024 }'
  done
  unset time
done

echo
echo "System calls on the tree of small directories (strace -c):"
echo
echo "| system call | dirtree | floor |"
echo "|---|---:|---:|"
strace -c -o "$results/dirtree.strace" "$dirtree" "$cache/small" > /dev/null
strace -c -o "$results/floor.strace" "$floor" "$cache/small" > /dev/null
# Rows: % time, seconds, usecs/call, calls, [errors,] name.
calls() { awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" { print $NF, $4 }' "$1"; }
join -a1 -a2 -e 0 -o 0,1.2,2.2 <(calls "$results/dirtree.strace" | sort) <(calls "$results/floor.strace" | sort) |
  sort -k2,2nr | awk '{ printf "| %s | %s | %s |\n", $1, $2, $3 }'
