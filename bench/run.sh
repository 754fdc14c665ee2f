#!/usr/bin/env bash
# Times dirtree against the floor (bench/floor.cpp: the least work that prints
# the same bytes) and against the tools a user would reach for, on trees made
# once in a cache directory and on /usr, and prints Markdown tables; the
# method is in bench/README.md.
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

bash tools/deps.sh bench

# dirtree, the floor and the tree maker, from the release preset: the floor
# is built with dirtree's own flags (CMakeLists.txt).
cmake --preset release > /dev/null
cmake --build --preset release --target dirtree bench_floor bench_make_tree bench_rule > /dev/null
dirtree=$root/build/release/dirtree
floor=$root/build/release/bench_floor
for program in "$dirtree" "$floor"; do
  bash tests/binary_test.sh "$program" > /dev/null ||
    { echo "$program needs more than the C library, or is not hardened" >&2; exit 1; }
done

# The trees, by name: the maker's kind and entries, made once in the cache;
# usr is /usr, a tree nobody here wrote.
declare -A tree_kind=([tiny]="tiny 5" [small]="small 1000000" [small-100k]="small 100000"
  [small-10k]="small 10000" [flat]="flat 300000" [chain]="chain 8000"
  [scripts]="scripts 100000" [slow-shapes]="slow 40000")
tree_dir() { [[ $1 == usr ]] && echo /usr || echo "$cache/$1"; }
mkdir -p "$cache"
for tree in "${!tree_kind[@]}"; do
  if [[ ! -e "$cache/$tree.done" ]]; then
    echo "making $cache/$tree (${tree_kind[$tree]}) ..." >&2
    rm -rf -- "${cache:?}/$tree"
    read -r kind count <<< "${tree_kind[$tree]}"
    build/release/bench_make_tree "$kind" "$cache/$tree" "$count"
    touch "$cache/$tree.done"
  fi
done

# The commands, by name: argv_of NAME DIR sets `argv` to the command that
# lists DIR.  Every section runs its commands from here.
argv_of() {
  case $1 in
    dirtree) argv=("$dirtree" "$2") ;;
    floor) argv=("$floor" "$2") ;;
    find) argv=(find "$2") ;;
    find-printf) argv=(find "$2" -printf '%s\n') ;;
    du-a) argv=(du -a "$2") ;;
    ls-lRUa) argv=(ls -lRUa "$2") ;;
    *) echo "no command $1" >&2; exit 2 ;;
  esac
}
# The command as one line of shell words, for hyperfine -N and sh -c.
command_line() {
  local argv
  argv_of "$1" "$2"
  printf '%q ' "${argv[@]}"
}

warm_names=(dirtree floor find find-printf du-a ls-lRUa)
warm_trees=(tiny small flat chain scripts usr)
terminal_trees=(flat small scripts usr)
scale_names=(dirtree floor find du-a)
scale_trees=(small-10k small-100k small)
cold_names=(dirtree floor find du-a)

# The chain needs a descriptor per level, for dirtree, the floor and the peers.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) > 8100)) || { echo "the descriptor limit ($(ulimit -n)) is too low for the chain" >&2; exit 2; }

# The same bytes, or the timings mean nothing.
for tree in "${!tree_kind[@]}" usr; do
  cmp <("$dirtree" "$(tree_dir "$tree")") <("$floor" "$(tree_dir "$tree")") > /dev/null ||
    { echo "dirtree and the floor differ on $(tree_dir "$tree")" >&2; exit 1; }
done
echo "dirtree's output equals the floor's on every tree" >&2

results=$(mktemp -d)
trap 'rm -rf -- "$results"' EXIT

# time_tree TAG TREE ROUNDS PREPARE NAME... : ROUNDS alternating rounds, each
# running every named command once (after PREPARE, if not empty), into
# $results/TAG.<round>.csv.  With no PREPARE, one untimed round warms the cache.
time_tree() {
  local tag=$1 dir count=$3 prepare=$4 name
  dir=$(tree_dir "$2")
  shift 4
  local -a named=() extra=()
  for name in "$@"; do named+=(-n "$name" "$(command_line "$name" "$dir")"); done
  [[ -n $prepare ]] && extra=(--prepare "$prepare")
  echo "timing $tag ($dir, $count rounds) ..." >&2
  [[ -n $prepare ]] || hyperfine -N -i --style none --runs 1 "${named[@]}" > /dev/null 2>&1
  # Each round starts one command later, so that no command always runs
  # first, just after hyperfine itself has started.
  local -i n=$#
  local -a rotated
  for ((r = 1; r <= count; r++)); do
    local -i first=$(((r - 1) % n * 3))
    rotated=("${named[@]:first}" "${named[@]:0:first}")
    hyperfine -N -i --style none --runs 1 "${extra[@]}" --export-csv "$results/$tag.$r.csv" \
      "${rotated[@]}" > /dev/null 2>&1
  done
}

# Every digit kept: awk's print would round to six significant ones.
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.9g\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
median_time() { cat "$results/$1".*.csv | awk -F, -v n="$2" '$1 == n { print $4 }' | median; }

# Peak resident memory in KiB (GNU time): the median of five runs, or of 21
# on the tree of five entries, where the spread between runs is as large as
# the differences between commands.
peak_rss() {  # tree name
  local argv runs=5
  [[ $1 == tiny ]] && runs=21
  argv_of "$2" "$(tree_dir "$1")"
  for ((run = 0; run < runs; run++)); do
    /usr/bin/time -f '%M' -o "$results/rss" "${argv[@]}" > /dev/null 2>&1 || true
    tail -n 1 "$results/rss"
  done | median
}

# table LABEL TAG TREE NAME... : one row per command, ratios to the floor.
table() {
  local label=$1 tag=$2 tree=$3 floor_time name
  shift 3
  floor_time=$(median_time "$tag" floor)
  for name in "$@"; do
    awk -v t="$label" -v n="$name" -v s="$(median_time "$tag" "$name")" -v f="$floor_time" \
      -v k="$(peak_rss "$tree" "$name")" \
      'BEGIN { printf "| %s | %s | %.3f | %.2f | %.2f |\n", t, n, s * 1000, s / f, k / 1024 }'
  done
}

for tree in "${warm_trees[@]}"; do
  count=$rounds
  [[ $tree == tiny ]] && count=$tiny_rounds
  time_tree "$tree" "$tree" "$count" "" "${warm_names[@]}"
done

# On a terminal, each tree into a pseudo-terminal read as fast as it comes,
# beside what the same bytes cost without dirtree's care for a terminal:
# `cat` of what the terminal was shown onto the same terminal (the walk to
# /dev/null is the warm row above).  On /usr, also `dirtree | cat` and
# `find`.  On scripts, the user time through a pipe, beside the user time on
# a terminal: what the character rule costs.
for tree in "${terminal_trees[@]}"; do
  dir=$(tree_dir "$tree")
  python3 bench/terminal.py --shown "$results/$tree.shown" "$(command_line dirtree "$dir")"
  named=(dirtree="$(command_line dirtree "$dir")" cat="cat $(printf '%q' "$results/$tree.shown")")
  [[ $tree == usr ]] && named+=("dirtree | cat=$(command_line dirtree "$dir")| cat" find="$(command_line find "$dir")")
  echo "timing $tree on a terminal ($rounds rounds) ..." >&2
  python3 bench/terminal.py 1 "${named[0]}" > /dev/null
  python3 bench/terminal.py "$rounds" "${named[@]}" > "$results/terminal-$tree.tsv"
done
python3 bench/terminal.py --pipe "$rounds" "$(command_line dirtree "$(tree_dir scripts)")" > "$results/pipe-user-scripts"
tail -n +2 "$results/scripts.shown" | build/release/bench_rule "$scale_rounds" > "$results/rule-scripts"
# Names made to be slow on a terminal, each shape beside CJK names of the
# same bytes: the user time of each on a terminal, and the instructions of
# the whole run (callgrind), which no load on the machine moves.
slow_shapes=(woman man-joiner heart flag-tags family regional space-cut-utf8 lead-bytes
  cut-3-byte cut-4-byte-backslash control-space space-mark joiner-marks backslash)
for shape in "${slow_shapes[@]}"; do
  dir=$(tree_dir slow-shapes)/$shape
  echo "timing names of the shape $shape on a terminal ($rounds rounds) ..." >&2
  python3 bench/terminal.py "$rounds" "shape=$(command_line dirtree "$dir")" \
    "cjk=$(command_line dirtree "$dir-cjk")" > "$results/slow-$shape.tsv"
  for which in shape cjk; do
    [[ $which == shape ]] && of=$dir || of=$dir-cjk
    python3 bench/terminal.py --instructions "$(command_line dirtree "$of")" \
      > "$results/slow-$shape.$which.instructions"
  done
done

for tree in "${scale_trees[@]}"; do
  [[ $tree == small ]] || time_tree "$tree" "$tree" "$scale_rounds" "" "${scale_names[@]}"
done

# Last, as dropping the page cache leaves the kernel busy for a while.
drop=/proc/sys/vm/drop_caches
cold=false
if [[ -w $drop ]]; then
  cold=true
  printf 'sync\necho 3 > %s\n' "$drop" > "$results/drop_caches.sh"
  time_tree cold small "$cold_rounds" "sh $results/drop_caches.sh" "${cold_names[@]}"
fi

echo "dirtree benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)," \
  "Linux $(uname -r), $(df --output=fstype "$cache" | tail -n 1) file system"
echo
echo "Warm cache; medians of $rounds alternating runs ($tiny_rounds on tiny, a tree of five entries); peak RSS the median of 5 runs (21 on tiny):"
echo
echo "| tree | command | median ms | ratio to floor | peak RSS MiB |"
echo "|---|---|---:|---:|---:|"
for tree in "${warm_trees[@]}"; do table "$tree" "$tree" "$tree" "${warm_names[@]}"; done

echo
echo "On a terminal: each tree into a pseudo-terminal read as fast as it comes (bench/terminal.py); medians of $rounds alternating runs, against the walk to /dev/null (the warm row) plus \`cat\` of what the terminal was shown onto the same terminal; the most writes of any run, against 1.01 times one per 64 KiB of output and one per frame (16 ms) of the run, and 10:"
echo
echo "| tree | dirtree ms | walk + cat ms | ratio | writes | directories | output KiB | writes allowed |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
for tree in "${terminal_trees[@]}"; do
  directories=$(grep -c '/$' "$results/$tree.shown" || true)
  awk -F'\t' -v t="$tree" -v walk="$(median_time "$tree" dirtree)" -v dirs=$((directories + 1)) \
    -v bytes="$(stat -c %s "$results/$tree.shown")" '
    { ms[$1] = $2; writes[$1] = $5; sum[$1] = $4 }
    END {
      base = walk * 1000 + ms["cat"]
      blocks = int((bytes + 65535) / 65536)
      frames = int(ms["dirtree"] / 16)
      printf "| %s | %.1f | %.1f | %.2f | %s | %d | %d | %d |\n", t, ms["dirtree"], base,
        ms["dirtree"] / base, writes["dirtree"], dirs, bytes / 1024, int(1.01 * (blocks + frames)) + 10
      if (sum["dirtree"] != sum["cat"]) print "dirtree showed " t " otherwise on a second run."
    }' "$results/terminal-$tree.tsv"
done
echo
echo "The character rule on scripts, beside the walk (the warm row): the user time on a terminal against through a pipe (medians of $rounds runs), which holds the rule and the flush policy's clock, and the rule alone on the same names (bench/rule.cpp, the median of $scale_rounds passes):"
echo
echo "| tree | user ms, terminal | user ms, pipe | difference | the rule alone, ms | walk ms | the rule's share of the walk |"
echo "|---|---:|---:|---:|---:|---:|---:|"
awk -F'\t' -v pipe="$(cat "$results/pipe-user-scripts")" -v walk="$(median_time scripts dirtree)" \
  -v rule="$(cut -f1 "$results/rule-scripts")" '
  $1 == "dirtree" {
    printf "| scripts | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f%% |\n", $6, pipe, $6 - pipe, rule,
      walk * 1000, 100 * rule / (walk * 1000)
  }' "$results/terminal-scripts.tsv"
echo
echo "Names made to be slow on a terminal (bench/make_tree.cpp, \`slow\`): 40,000 names of each shape, beside 40,000 names of as many bytes in CJK (U+4E00); user time on a terminal, medians of $rounds alternating runs, and the instructions of the whole run (callgrind):"
echo
echo "| shape | user ms | user ms, CJK | ratio | instructions, millions | CJK | ratio |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for shape in "${slow_shapes[@]}"; do
  awk -F'\t' -v s="$shape" -v is="$(cat "$results/slow-$shape.shape.instructions")" \
    -v ic="$(cat "$results/slow-$shape.cjk.instructions")" '{ user[$1] = $6 }
    END { printf "| %s | %.1f | %.1f | %.2f | %.1f | %.1f | %.2f |\n", s, user["shape"], user["cjk"],
      user["shape"] / user["cjk"], is / 1e6, ic / 1e6, is / ic }' \
    "$results/slow-$shape.tsv"
done
echo
echo "/usr on a terminal beside \`dirtree | cat\` and \`find\`:"
echo
echo "| command | median ms | ratio to find | ratio to dirtree \\| cat |"
echo "|---|---:|---:|---:|"
awk -F'\t' '{ name[NR] = $1; ms[NR] = $2; row[$1] = NR }
  END {
    for (i = 1; i <= NR; i++) {
      if (name[i] == "cat") continue
      shown = name[i]; gsub(/\|/, "\\|", shown)
      printf "| %s | %.1f | %.2f | %.2f |\n", shown, ms[i], ms[i] / ms[row["find"]],
        ms[i] / ms[row["dirtree | cat"]]
    }
  }' "$results/terminal-usr.tsv"

echo
if $cold; then
  echo "Cold cache on small (the page cache dropped before every run); medians of $cold_rounds alternating runs:"
  echo
  echo "| tree | command | median ms | ratio to floor | peak RSS MiB |"
  echo "|---|---|---:|---:|---:|"
  table "small, cold" cold small "${cold_names[@]}"
else
  echo "Cold cache: skipped, $drop is not writable (run as root to drop the page cache)."
fi

echo
echo "Time per entry as the tree grows (trees of the same shape as small; warm cache, medians of $scale_rounds alternating runs, $rounds on small):"
echo
echo "| entries | command | median ms | ns per entry |"
echo "|---:|---|---:|---:|"
: > "$results/scaling.dat"
for tree in "${scale_trees[@]}"; do
  entries=$(($("$dirtree" "$(tree_dir "$tree")" | wc -l) - 1))
  row=$entries
  for name in "${scale_names[@]}"; do
    s=$(median_time "$tree" "$name")
    ns=$(awk -v s="$s" -v e="$entries" 'BEGIN { printf "%.1f", s * 1e9 / e }')
    awk -v e="$entries" -v n="$name" -v s="$s" -v ns="$ns" \
      'BEGIN { printf "| %s | %s | %.3f | %s |\n", e, n, s * 1000, ns }'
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
for name in dirtree floor; do
  argv_of "$name" "$(tree_dir small)"
  strace -c -o "$results/$name.strace" "${argv[@]}" > /dev/null
done
# Rows: % time, seconds, usecs/call, calls, [errors,] name.
calls() { awk 'NR > 2 && $1 !~ /^-/ && $NF != "total" { print $NF, $4 }' "$1"; }
join -a1 -a2 -e 0 -o 0,1.2,2.2 <(calls "$results/dirtree.strace" | sort) <(calls "$results/floor.strace" | sort) |
  sort -k2,2nr | awk '{ printf "| %s | %s | %s |\n", $1, $2, $3 }'
