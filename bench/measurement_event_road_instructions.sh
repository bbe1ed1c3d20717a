#!/bin/sh
# Instructions one stored event costs, counted by callgrind rather than
# timed: BM_CountedEvents of measurement_event_road runs 0 and N events (50
# at a time, and one at a time); (instructions of N - instructions of 0) / N
# is one event's share. Given a second build of the same benchmark (another
# tree's), it counts that one too, in the same run, and says the ratio.
#
#   bench/measurement_event_road_instructions.sh build/release/bench/measurement_event_road \
#       [../other/build/release/bench/measurement_event_road]
#
# N is 4000 (the benchmark's case). Each count is a separate process under
# callgrind, every thread counted; a run takes a minute or two.
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 <measurement_event_road> [<another build of it>]" >&2
  exit 2
fi
events=4000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions of one case: the total of callgrind's summary line.
count() {
  out="$work/callgrind.$$.$(date +%s%N)"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$1" \
    --benchmark_filter="^BM_CountedEvents/$2/$3/" >/dev/null 2>"$out.log"
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out" | head -n 1
}

perEvent() {
  for alone in 0 1; do
    zero=$(count "$1" 0 "$alone")
    many=$(count "$1" "$events" "$alone")
    echo "$alone $(( (many - zero) / events ))"
  done
}

first=$(perEvent "$1")
echo "$first" | while read -r alone per; do
  echo "$1: $per instructions per stored event ($( [ "$alone" = 1 ] && echo 'one at a time' || echo '50 at a time'))"
done
if [ $# -ge 2 ]; then
  second=$(perEvent "$2")
  echo "$second" | while read -r alone per; do
    echo "$2: $per instructions per stored event ($( [ "$alone" = 1 ] && echo 'one at a time' || echo '50 at a time'))"
  done
  printf '%s\n%s\n' "$first" "$second" | awk '
    NR <= 2 { a[$1] = $2; next }
    { printf "first / second, %s: %.4f\n", ($1 == 1 ? "one at a time" : "50 at a time"), a[$1] / $2 }'
fi
