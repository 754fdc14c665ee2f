#!/usr/bin/env bash
# Times dirtree against the floor (bench/floor.cpp: the least work that prints
# the same bytes) and against the tools a user would reach for, on trees made
# once in a cache directory and on /usr.  Prints Markdown tables: medians,
# ratios to the floor and peak memory with a warm cache, the same on the
# million-entry tree with a cold cache, the time per entry as the tree grows
# (also drawn into bench/scaling.svg), /usr listed to a pseudo-terminal, and
# the system calls of dirtree and the floor on the tree of small directories.
#
#   bash bench/run.sh            from the project's root
#
# Environment: DIRTREE_BENCH_CACHE (where the trees are kept, default
# ~/.cache/dirtree-bench), ROUNDS (timed runs of each command per tree, at
# least 5; default 7), TINY_ROUNDS (the same on the tree of five entries, at
# least 100; default 201), SCALE_ROUNDS (the same on the trees of 10k and 100k
# entries, at least ROUNDS; default 31), COLD_ROUNDS (cold-cache runs,
# default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

rounds=${ROUNDS:-7}
tiny_rounds=${TINY_ROUNDS:-201}
cold_rounds=${COLD_ROUNDS:-3}
scale_rounds=${SCALE_ROUNDS:-31}
((rounds >= 5)) || { echo "ROUNDS must be at least 5" >&2; exit 2; }
((tiny_rounds >= 100)) || { echo "TINY_ROUNDS must be at least 100" >&2; exit 2; }
((cold_rounds >= 1)) || { echo "COLD_ROUNDS must be at least 1" >&2; exit 2; }
((scale_rounds >= rounds)) || { echo "SCALE_ROUNDS must be at least ROUNDS" >&2; exit 2; }
cache=${DIRTREE_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dirtree-bench}

# Tools: Debian's hyperfine, GNU time, strace and gnuplot, installed where missing.
bash tools/deps.sh bench

# Builds: dirtree from the release preset, the floor and the tree maker here.
# The floor is built as dirtree is, on the C library alone and hardened the
# same way, so that both pay the same start-up (immediate binding included).
cmake --preset release > /dev/null
cmake --build --preset release --target dirtree > /dev/null
mkdir -p build/bench
cxx=(g++ -std=c++20 -O2 -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wall -Wextra -Wpedantic)
"${cxx[@]}" -fno-exceptions -fno-rtti -fstack-protector-strong -D_FORTIFY_SOURCE=2 \
  -Wl,--as-needed -Wl,-z,relro,-z,now -o build/bench/floor bench/floor.cpp
"${cxx[@]}" -o build/bench/make_tree bench/make_tree.cpp
dirtree=$root/build/release/dirtree
floor=$root/build/bench/floor
for program in "$dirtree" "$floor"; do
  [[ $(ldd "$program" | grep -cvE 'linux-vdso|ld-linux|libc\.so') == 0 ]] ||
    { echo "$program needs more than the C library" >&2; exit 1; }
done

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
make_tree tiny tiny 5
make_tree small small 1000000
make_tree small-100k small 100000
make_tree small-10k small 10000
make_tree flat flat 300000
make_tree chain chain 8000

# The chain needs a descriptor per level, for dirtree, the floor and the peers.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) > 8100)) || { echo "the descriptor limit ($(ulimit -n)) is too low for the chain" >&2; exit 2; }

names=(dirtree floor find find-printf du-a ls-lRUa)
commands_for() {  # dir -> one command per name, for hyperfine -N
  printf '%s\n' "$dirtree $1" "$floor $1" "find $1" "find $1 -printf '%s\\n'" "du -a $1" "ls -lRUa $1"
}

# The same bytes, or the timings mean nothing.
for dir in "$cache"/{tiny,small,small-100k,small-10k,flat,chain} /usr; do
  cmp <("$dirtree" "$dir") <("$floor" "$dir") > /dev/null ||
    { echo "dirtree and the floor differ on $dir" >&2; exit 1; }
done
echo "dirtree's output equals the floor's on every tree" >&2

results=$(mktemp -d)
trap 'rm -rf -- "$results"' EXIT

# time_tree TAG DIR ROUNDS PREPARE NAME... : ROUNDS alternating rounds, each
# running every named command once (after PREPARE, if not empty), into
# $results/TAG.<round>.csv.  With no PREPARE, one untimed round warms the cache.
time_tree() {
  local tag=$1 dir=$2 count=$3 prepare=$4
  shift 4
  local -a commands wanted_args=()
  mapfile -t commands < <(commands_for "$dir")
  for i in "${!names[@]}"; do
    for wanted in "$@"; do
      [[ ${names[$i]} == "$wanted" ]] && wanted_args+=(-n "${names[$i]}" "${commands[$i]}")
    done
  done
  local -a extra=()
  [[ -n $prepare ]] && extra=(--prepare "$prepare")
  echo "timing $tag ($dir, $count rounds) ..." >&2
  [[ -n $prepare ]] || hyperfine -N -i --style none --runs 1 "${wanted_args[@]}" > /dev/null 2>&1
  # Each round starts one command later, so that no command always runs
  # first, just after hyperfine itself has started.
  local -i n=$((${#wanted_args[@]} / 3)) first
  local -a rotated
  for ((r = 1; r <= count; r++)); do
    first=$(((r - 1) % n * 3))
    rotated=("${wanted_args[@]:first}" "${wanted_args[@]:0:first}")
    hyperfine -N -i --style none --runs 1 "${extra[@]}" --export-csv "$results/$tag.$r.csv" \
      "${rotated[@]}" > /dev/null 2>&1
  done
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
median_time() { cat "$results/$1".*.csv | awk -F, -v n="$2" '$1 == n { print $4 }' | median; }

# Peak resident memory in KiB (GNU time): the median of five runs, or of 21
# on the tree of five entries, where the spread between runs is as large as
# the differences between commands.
peak_rss() {  # dir name
  local -a argv
  local runs=5
  [[ $1 == "$cache/tiny" ]] && runs=21
  read -r -a argv <<< "$(commands_for "$1" | sed -n "$(($(index_of "$2") + 1))p")"
  [[ $2 == find-printf ]] && argv=(find "$1" -printf '%s\n')
  for ((run = 0; run < runs; run++)); do
    /usr/bin/time -f '%M' -o "$results/rss" "${argv[@]}" > /dev/null 2>&1 || true
    tail -n 1 "$results/rss"
  done | median
}
index_of() { for i in "${!names[@]}"; do [[ ${names[$i]} == "$1" ]] && echo "$i"; done; }

# table LABEL TAG DIR NAME... : one row per command, ratios to the floor.
table() {
  local label=$1 tag=$2 dir=$3
  shift 3
  local floor_time
  floor_time=$(median_time "$tag" floor)
  for name in "$@"; do
    awk -v t="$label" -v n="$name" -v s="$(median_time "$tag" "$name")" -v f="$floor_time" \
      -v k="$(peak_rss "$dir" "$name")" \
      'BEGIN { printf "| %s | %s | %.3f | %.2f | %.2f |\n", t, n, s * 1000, s / f, k / 1024 }'
  done
}

warm_trees=("tiny:$cache/tiny" "small:$cache/small" "flat:$cache/flat" "chain:$cache/chain" "usr:/usr")
for entry in "${warm_trees[@]}"; do
  tree=${entry%%:*}
  count=$rounds
  [[ $tree == tiny ]] && count=$tiny_rounds
  time_tree "$tree" "${entry#*:}" "$count" "" "${names[@]}"
done

# On a terminal: /usr into a pseudo-terminal read as fast as it comes.
echo "timing usr on a terminal ($rounds rounds) ..." >&2
python3 bench/terminal.py 1 warm="$dirtree /usr" > /dev/null
python3 bench/terminal.py "$rounds" dirtree="$dirtree /usr" "dirtree | cat=$dirtree /usr | cat" \
  find="find /usr" > "$results/terminal.tsv"

scale_names=(dirtree floor find du-a)
scale_trees=("small-10k:$cache/small-10k" "small-100k:$cache/small-100k")
for entry in "${scale_trees[@]}"; do
  time_tree "${entry%%:*}" "${entry#*:}" "$scale_rounds" "" "${scale_names[@]}"
done

# Last, as dropping the page cache leaves the kernel busy for a while.
cold_names=(dirtree floor find du-a)
drop=/proc/sys/vm/drop_caches
cold=false
if [[ -w $drop ]]; then
  cold=true
  printf 'sync\necho 3 > %s\n' "$drop" > "$results/drop_caches.sh"
  time_tree cold "$cache/small" "$cold_rounds" "sh $results/drop_caches.sh" "${cold_names[@]}"
fi

echo "dirtree benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
  "Linux $(uname -r), $(df --output=fstype "$cache" | tail -n 1) file system"
echo
echo "Warm cache; medians of $rounds alternating runs ($tiny_rounds on tiny, a tree of five entries); peak RSS the median of 5 runs (21 on tiny):"
echo
echo "| tree | command | median ms | ratio to floor | peak RSS MiB |"
echo "|---|---|---:|---:|---:|"
for entry in "${warm_trees[@]}"; do table "${entry%%:*}" "${entry%%:*}" "${entry#*:}" "${names[@]}"; done

echo
echo "On a terminal: /usr into a pseudo-terminal read as fast as it comes (bench/terminal.py); medians of $rounds alternating runs:"
echo
echo "| command | median ms | ratio to find | ratio to dirtree \\| cat |"
echo "|---|---:|---:|---:|"
awk -F'\t' '{ name[NR] = $1; ms[NR] = $2; sum[NR] = $4 }
  END {
    for (i = 1; i <= NR; i++) {
      shown = name[i]; gsub(/\|/, "\\|", shown)
      printf "| %s | %.1f | %.2f | %.2f |\n", shown, ms[i], ms[i] / ms[3], ms[i] / ms[2]
    }
    print ""
    print (sum[1] == sum[2] ? "dirtree showed the same bytes on the terminal as through the pipe." \
                            : "dirtree showed other bytes on the terminal than through the pipe.")
  }' "$results/terminal.tsv"

echo
if $cold; then
  echo "Cold cache on small (the page cache dropped before every run); medians of $cold_rounds alternating runs:"
  echo
  echo "| tree | command | median ms | ratio to floor | peak RSS MiB |"
  echo "|---|---|---:|---:|---:|"
  table "small, cold" cold "$cache/small" "${cold_names[@]}"
else
  echo "Cold cache: skipped, $drop is not writable (run as root to drop the page cache)."
fi

echo
echo "Time per entry as the tree grows (trees of the same shape as small; warm cache, medians of $scale_rounds alternating runs, $rounds on small):"
echo
echo "| entries | command | median ms | ns per entry |"
echo "|---:|---|---:|---:|"
: > "$results/scaling.dat"
for entry in "${scale_trees[@]}" "small:$cache/small"; do
  tag=${entry%%:*}
  entries=$(($("$dirtree" "${entry#*:}" | wc -l) - 1))
  row=$entries
  for name in "${scale_names[@]}"; do
    s=$(median_time "$tag" "$name")
    ns=$(awk -v s="$s" -v e="$entries" 'BEGIN { printf "%.1f", s * 1e9 / e }')
    printf '| %s | %s | %.3f | %s |\n' "$entries" "$name" "$(awk -v s="$s" 'BEGIN { print s * 1000 }')" "$ns"
    row+=" $ns"
  done
  echo "$row" >> "$results/scaling.dat"
done
gnuplot <<PLOT
set terminal svg size 640,400 dynamic font "sans,12"
set output "$root/bench/scaling.svg"
set title "Time per entry, warm cache"
set xlabel "entries in the tree"
set ylabel "ns per entry"
set logscale x
set xrange [5000:2000000]
set xtics ("10k" 10000, "100k" 100000, "1M" 1000000)
set yrange [0:*]
set key outside right
set grid
plot for [i=2:$((${#scale_names[@]} + 1))] "$results/scaling.dat" using 1:i with linespoints \
  lw 2 pt 7 title word("${scale_names[*]}", i - 1)
PLOT
echo
echo "Drawn into bench/scaling.svg."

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
