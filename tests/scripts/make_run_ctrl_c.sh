#!/usr/bin/env bash
# `make run` in a real terminal (tmux), stopped with Ctrl-C once the table has
# started: the program ends by its signal, and make must not report it as a
# failure ("make: *** [...] Interrupt"). Every wait polls the pane up to a
# deadline. Status 77 (skipped) without tmux.
#   make_run_ctrl_c.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
command -v tmux >/dev/null 2>&1 || { echo "tmux is not installed: skipped"; exit 77; }

socket=railroad-make-run-$$
tmux_() { tmux -L "$socket" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null || true' EXIT

# The shell in the pane survives the Ctrl-C (it traps it) to say how make ended.
script="trap : INT; make -C '$source_dir' run BUILD='$build_dir' JOBS=2; "
script+="echo \"make ended with status \$?\"; sleep 600"
tmux_ new-session -d -s run -x 100 -y 40 "sh -c '${script//\'/\'\\\'\'}'"

# wait_for TEXT SECONDS: polls the pane until it shows TEXT.
wait_for() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    if tmux_ capture-pane -p -t run | grep -qF -- "$1"; then return 0; fi
    sleep 0.1  # a poll, not an order
  done
  echo "the pane never showed \"$1\":"
  tmux_ capture-pane -p -t run
  return 1
}

wait_for "0 VERONA    [ ]" 240  # the first call: the program runs
tmux_ send-keys -t run C-c
wait_for "make ended with status" 30
pane=$(tmux_ capture-pane -p -t run)
printf '%s\n' "$pane"
if grep -q 'Interrupt\|\*\*\*' <<<"$pane"; then
  echo "FAILED: make reported the Ctrl-C as a failure"
  exit 1
fi
echo "passed: make run ended quietly on Ctrl-C"
