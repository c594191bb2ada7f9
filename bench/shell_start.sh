#!/usr/bin/env bash
# Start-up of the program without a display: the time from starting the
# process to its first answered command (a "show" on app.sock), its memory
# once idle, and how long a second launch takes to hand over to it.
# Run: cmake --build <dir> --target shell_bench
set -euo pipefail
bin=$(realpath "$1")
starts=${STARTS:-5}

ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
times=()
for ((i = 0; i < starts; i++)); do
  tmp=$(mktemp -d)
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  sock="$XDG_DATA_HOME/app.vantrel/run/app.sock"
  begin=$(date +%s%N)
  env -u DISPLAY -u WAYLAND_DISPLAY "$bin" 2>/dev/null &
  pid=$!
  until [ "$(printf 'show\n' | socat -t 1 - "UNIX-CONNECT:$sock" 2>/dev/null)" == "ok" ]; do sleep 0.002; done
  times+=("$(ms_since "$begin")")
  if ((i == starts - 1)); then
    sleep 2
    rss=$(awk '/^Rss:/ {print $2}' "/proc/$pid/smaps_rollup")
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
    seconds=()
    for ((j = 0; j < 5; j++)); do
      begin=$(date +%s%N)
      env -u DISPLAY -u WAYLAND_DISPLAY "$bin"
      seconds+=("$(ms_since "$begin")")
    done
  fi
  kill -TERM "$pid"
  wait "$pid" || true
  rm -rf "$tmp"
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | sed -n "$(((starts + 1) / 2))p")
printf '{\n  "headlessStartToFirstAnswerMs": { "starts": [%s], "median": %s },\n  "headlessIdleKb": { "rss": %s, "pss": %s },\n  "secondLaunchMs": [%s]\n}\n' \
  "$(IFS=,; echo "${times[*]}")" "$median" "$rss" "$pss" "$(IFS=,; echo "${seconds[*]}")"
