#!/usr/bin/env bash
# The README's picture of railroad-view, taken from a real run: tmux plays
#   railroad-sim 60 SEED | railroad-view --speed 30
# (SEED: the Makefile's GRAPH_SEED) in a detached pane of 80x24 and captures
# the pane once the whole table has been played and the picture stays still.
#   readme_view.sh BUILD_DIR          writes the capture into README.md (make readme-view)
#   readme_view.sh --check BUILD_DIR  compares it with README.md: status 1 and a diff when
#                                     they differ, 77 (skipped) without tmux
# The picture is the text block after the marker line below in README.md.
set -euo pipefail
check=false
if [[ ${1-} == --check ]]; then
  check=true
  shift
fi
(($# == 1)) || { echo "usage: readme_view.sh [--check] BUILD_DIR" >&2; exit 2; }
cd "$(dirname "$0")/../.."
build=$(cd "$1" && pwd)
readme=README.md
# shellcheck disable=SC2016  # the backquotes are the README's, not a command
marker='<!-- railroad-view picture: made by `make readme-view`, checked by CTest (Readme.ViewPicture) -->'

command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed: skipped"; exit 77; }
seed=$(sed -n 's/^GRAPH_SEED ?= \([0-9][0-9]*\)$/\1/p' Makefile)
[[ -n $seed ]] || { echo "the Makefile names no GRAPH_SEED ?= N" >&2; exit 1; }
grep -qxF -- "$marker" "$readme" || { echo "$readme has no line $marker" >&2; exit 1; }
shown="\`railroad-sim 60 $seed | railroad-view --speed 30\`"
grep -qF -- "$shown" "$readme" || { echo "$readme does not name $shown" >&2; exit 1; }

socket=railroad-readme-view-$$
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null || true' EXIT
last_line=$("$build/railroad-sim" 60 "$seed" | tail -n 1 | sed 's/ *$//')
tmux_ new-session -d -s view -x 80 -y 24 \
  "sh -c '\"$build/railroad-sim\" 60 $seed | \"$build/railroad-view\" --speed 30; sleep 600'"

# Polls until the last line of the table is shown and the pane stays the same
# for half a second (15 s of the table's time at x30: the train would move).
picture=
previous=
deadline=$((SECONDS + 60))
while :; do
  picture=$(tmux_ capture-pane -p -t view)
  if [[ $picture == *"$last_line"* && $picture == "$previous" ]]; then break; fi
  if ((SECONDS >= deadline)); then
    printf 'the view never showed its last picture:\n%s\n' "$picture" >&2
    exit 1
  fi
  previous=$picture
  sleep 0.5  # a poll, not an order
done
tmux_ send-keys -t view q

# The README with the picture after the marker replaced by this one.
picture_file=$(mktemp)
new_readme=$(mktemp)
trap 'tmux_ kill-server 2>/dev/null || true; rm -f "$picture_file" "$new_readme"' EXIT
printf '%s\n' "$picture" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$picture_file"
awk -v marker="$marker" -v picture_file="$picture_file" '
  state == 0 { print; if ($0 == marker) state = 1; next }
  state == 1 { if ($0 == "```text") { print; while ((getline line < picture_file) > 0) print line
                                      state = 2 } else print; next }
  state == 2 { if ($0 == "```") { print; state = 3 } next }
  { print }' "$readme" >"$new_readme"

if $check; then
  if ! diff -u --label "$readme (its picture)" --label "the view's pane now" "$readme" "$new_readme"; then
    echo "the README's picture of railroad-view is not the view's pane: run make readme-view"
    exit 1
  fi
  echo "the README's picture of railroad-view is the view's pane"
elif cmp -s "$readme" "$new_readme"; then
  echo "$readme: the picture of railroad-view is up to date"
else
  cat "$new_readme" >"$readme"
  echo "$readme: the picture of railroad-view made again from the view's pane"
fi
