#!/usr/bin/env bash
# What the program costs while nothing changes, against what an idle page costs.
#
# Usage: bench/idle_cpu.sh [release build folder]   (default: build-release)
#
# The folder is a -DCMAKE_BUILD_TYPE=Release build with quenda-tessil,
# quenda-tessil-test and bench/idle_peers built. Each state runs in a desktop
# of its own (Xvfb, a private D-Bus session with an unlocked gnome-keyring,
# HOME and the XDG folders in a temporary directory):
#   floor             quenda-tessil-test with nothing saved, showing a static page
#                     whose one-second timer does nothing
#   stopped           quenda-tessil with nothing saved
#   floor_collecting  quenda-tessil-test collecting (below), showing that static page
#   collecting        quenda-tessil-test paired with the test service and test Orbits
#                     server (bench/idle_peers), collecting a meeting that never changes
# After the program has settled, the CPU time of the program and of its
# WebKitWebProcess children (each thread's scheduler time, in nanoseconds) is
# taken over TESSIL_IDLE_SECONDS (60) seconds.
# Prints `idle_ratio <state> <ratio>` for stopped and collecting: (program + web
# process) over the floor's. The figures behind it go to stderr, with the
# breakdown of collecting into what collection costs behind the static page
# (floor_collecting) and what the page adds.
# With TESSIL_IDLE_THREADS=1, stderr also gets each thread's CPU and wake-ups
# (voluntary context switches) per second over the measured time.
# With TESSIL_IDLE_DBUS=<folder>, dbus-monitor records the session bus of each
# state into <folder>/<state>.dbus while it is measured, and stderr gets the
# number of calls and signals.
# With TESSIL_IDLE_PERF=<folder>, perf records both processes of each state into
# <folder>/<state>.data while they are measured (the figures of such a run are
# not the real ones).
# TESSIL_IDLE_STATES (default "floor stopped floor_collecting collecting") picks
# the states to run (floor_poll and floor_tick, below, are two more); a ratio
# is printed only when the floor ran.
set -euo pipefail

build=${1:-build-release}
measured=${TESSIL_IDLE_SECONDS:-60}
settle=${TESSIL_IDLE_SETTLE_SECONDS:-20}

program=$build/src/quenda-tessil
test_program=$build/src/quenda-tessil-test
peers=$build/bench/idle_peers
for file in "$program" "$test_program" "$peers"; do
  [[ -x $file ]] || { echo "idle_cpu: $file is missing; build quenda-tessil, quenda-tessil-test and idle_peers in $build" >&2; exit 2; }
done
program=$(realpath "$program")
test_program=$(realpath "$test_program")
peers=$(realpath "$peers")

work=$(mktemp -d /tmp/tessil-idle-XXXXXX)
started=()  # every process this script started, ended in reverse order
cleanup() {
  local i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill "${started[i]}" 2>/dev/null || true; done
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do wait "${started[i]}" 2>/dev/null || true; done
  started=()
}
trap 'cleanup; rm -rf "$work"' EXIT

fail() {
  echo "idle_cpu: $*" >&2
  exit 1
}

# Waits, at most $2 seconds, until file $1 holds a whole line.
wait_line() {
  local file=$1 bound=$2 i
  for ((i = 0; i < bound * 10; i++)); do
    [[ -s $file && $(tail -c1 "$file" | od -An -c) == *'\n'* ]] && return 0
    sleep 0.1
  done
  return 1
}

# A desktop in folder $1; sets `session_env`.
start_session() {
  local root=$1
  mkdir -p "$root"/{home,data,config,cache,runtime}
  chmod 700 "$root/runtime"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$root/display" >"$root/xvfb.log" 2>&1 &
  started+=($!)
  wait_line "$root/display" 15 || fail "Xvfb did not start"
  session_env=(
    PATH=/usr/local/bin:/usr/bin:/bin HOME="$root/home" XDG_DATA_HOME="$root/data"
    XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime"
    LANG=C.UTF-8 NO_AT_BRIDGE=1 GDK_BACKEND=x11 DISPLAY=":$(head -n1 "$root/display")"
  )
  env -i "${session_env[@]}" dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$root/bus" \
    >"$root/bus.log" 2>&1 &
  started+=($!)
  wait_line "$root/bus" 15 || fail "dbus-daemon did not start"
  session_env+=(DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$root/bus")")
  # An empty password would leave no login collection to keep the token's key in.
  printf '%s' tessil-idle-keyring |
    env -i "${session_env[@]}" gnome-keyring-daemon --foreground --unlock --components=secrets >"$root/keyring.log" 2>&1 &
  started+=($!)
  env -i "${session_env[@]}" gdbus wait --session --timeout 15 org.freedesktop.secrets ||
    fail "gnome-keyring-daemon did not start"
}

# The WebKitWebProcess descendants of process $1.
web_processes() {
  local parent=$1 pid stat
  for stat in /proc/[0-9]*/stat; do
    pid=${stat#/proc/}
    pid=${pid%/stat}
    local line
    line=$(cat "$stat" 2>/dev/null) || continue
    local comm=${line#*(}
    comm=${comm%)*}
    local rest=${line##*) }
    read -r -a fields <<<"$rest"
    if [[ ${fields[1]} == "$parent" ]]; then
      [[ $comm == WebKitWebProces* ]] && echo "$pid"
      web_processes "$pid"
    fi
  done
}

# The time the threads of processes "$@" have run: one line "<tid> <ns>" for
# each thread alive now, ns its time on a processor (schedstat, exact). Clock
# ticks (utime + stime) are samples, too coarse for a process that wakes for a
# fraction of a millisecond at a time: two runs of the same idle page differed
# twofold by them.
cpu_snapshot() {
  local pid task ns
  for pid in "$@"; do
    [[ -d /proc/$pid/task ]] || fail "process $pid ended while it was measured"
    for task in /proc/"$pid"/task/[0-9]*; do
      if read -r ns _ <"$task/schedstat" 2>/dev/null; then echo "${task##*/} $ns"; fi
    done
  done
}

# Milliseconds of CPU per minute from snapshot $1 (the start) and the snapshots
# appended to $2 (one a second, the last at the end) over $3 nanoseconds: each
# thread counts from the start, or from its own start, to where it was last
# seen, so a thread that ends inside the measured time counts up to its last
# second.
cpu_ms_per_minute() {
  awk -v elapsed="$3" '
    NR == FNR { first[$1] = $2; next }
    { last[$1] = $2 }
    END {
      for (tid in last) total += last[tid] - (tid in first ? first[tid] : 0)
      printf "%d\n", total / 1e6 * 60 / (elapsed / 1e9)
    }' "$1" "$2"
}

# One line per thread of process $1, each "<role> <tid> <ns> <switches> <name>",
# with role $2 ("program" or "web"), ns its time on a processor and switches the
# voluntary context switches (a thread blocks, then wakes).
thread_table() {
  local pid=$1 role=$2 task line name switches ns
  for task in /proc/"$pid"/task/[0-9]*; do
    line=$(cat "$task/stat" 2>/dev/null) || continue
    name=${line#*(}
    name=${name%)*}
    switches=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null) || continue
    read -r ns _ <"$task/schedstat" 2>/dev/null || continue
    echo "$role ${task##*/} $ns ${switches:-0} ${name// /_}"
  done
}

# The threads of the program $1 and of the web processes after it.
threads_of() {
  local pid=$1 web
  shift
  thread_table "$pid" program
  for web in "$@"; do thread_table "$web" web; done
}

# Prints to stderr, for state $1, the CPU (ms/min) and wake-ups per second of
# each thread that ran between the tables in files $2 (before) and $3 (after),
# $4 nanoseconds apart, busiest first; a process's first thread is named "main".
report_threads() {
  local name=$1 before=$2 after=$3 elapsed=$4
  awk -v state="$name" -v seconds="$((elapsed / 1000000))e-3" '
    NR == FNR { ns[$1 " " $2] = $3; switches[$1 " " $2] = $4; if (!($1 in first) || $2 < first[$1]) first[$1] = $2; next }
    {
      key = $1 " " $2
      cpu = ($3 - ns[key]) / 1e6 * 60 / seconds
      wakes = ($4 - switches[key]) / seconds
      if (cpu == 0 && wakes < 0.05) next
      printf "idle_cpu %s thread %s %s %s: %d ms/min, %.1f wake-ups/s\n", state, $1, $2,
        ($2 == first[$1] ? "main" : $5), cpu, wakes
    }' "$before" "$after" | sort -t: -k2 -nr >&2
}

# Runs one state: $1 its name, then the environment overrides, "--", the program.
# Sets `result_program` and `result_web` (milliseconds of CPU per minute).
measure() {
  local name=$1
  shift
  local overrides=()
  while [[ $1 != -- ]]; do overrides+=("$1"); shift; done
  shift
  local exe=$1 root=$work/$name
  (
    cd "$root/home"
    [[ -n ${peers_in:-} ]] && exec {peers_in}>&-
    exec env -i "${session_env[@]}" "${overrides[@]}" "$exe"
  ) >"$root/program.log" 2>&1 &
  local pid=$!
  started+=($pid)
  local web=() i
  for ((i = 0; i < 300 && ${#web[@]} == 0; i++)); do
    sleep 0.1
    kill -0 "$pid" 2>/dev/null || fail "$name: the program ended: $(cat "$root/program.log")"
    mapfile -t web < <(web_processes "$pid")
  done
  ((${#web[@]} > 0)) || fail "$name: no web process appeared"
  if [[ -n ${ready_line:-} ]]; then
    for ((i = 0; i < 1200; i++)); do
      grep -qx "$ready_line" "$root/peers.out" && break
      sleep 0.1
    done
    grep -qx "$ready_line" "$root/peers.out" || fail "$name: the program did not start collecting: $(cat "$root/program.log")"
  fi
  sleep "$settle"
  mapfile -t web < <(web_processes "$pid")
  local profiler=
  if [[ -n ${TESSIL_IDLE_PERF:-} ]]; then
    mkdir -p "$TESSIL_IDLE_PERF"
    perf record -q -e cpu-clock -g -o "$TESSIL_IDLE_PERF/$name.data" -p "$(IFS=,; echo "$pid,${web[*]}")" \
      -- sleep "$measured" >/dev/null 2>&1 &
    profiler=$!
  fi
  local monitor=
  if [[ -n ${TESSIL_IDLE_DBUS:-} ]]; then
    mkdir -p "$TESSIL_IDLE_DBUS"
    env -i "${session_env[@]}" dbus-monitor --session >"$TESSIL_IDLE_DBUS/$name.dbus" 2>&1 &
    monitor=$!
    started+=($monitor)
  fi
  local begin end second
  begin=$(date +%s%N)
  [[ -n ${TESSIL_IDLE_THREADS:-} ]] && threads_of "$pid" "${web[@]}" >"$root/threads.before"
  cpu_snapshot "$pid" >"$root/cpu.program.first"
  cpu_snapshot "${web[@]}" >"$root/cpu.web.first"
  : >"$root/cpu.program.seen"
  : >"$root/cpu.web.seen"
  for ((second = 0; second < measured; second++)); do
    sleep 1
    cpu_snapshot "$pid" >>"$root/cpu.program.seen"
    cpu_snapshot "${web[@]}" >>"$root/cpu.web.seen"
  done
  [[ -n ${TESSIL_IDLE_THREADS:-} ]] && threads_of "$pid" "${web[@]}" >"$root/threads.after"
  end=$(date +%s%N)
  [[ -n $profiler ]] && wait "$profiler"
  if [[ -n $monitor ]]; then
    kill "$monitor" 2>/dev/null || true
    wait "$monitor" 2>/dev/null || true
    echo "idle_cpu $name: session bus: $(grep -c '^method call' "$TESSIL_IDLE_DBUS/$name.dbus") method calls," \
      "$(grep -c '^signal' "$TESSIL_IDLE_DBUS/$name.dbus") signals in ${measured} s" >&2
  fi
  [[ -n ${TESSIL_IDLE_THREADS:-} ]] && report_threads "$name" "$root/threads.before" "$root/threads.after" $((end - begin))
  result_program=$(cpu_ms_per_minute "$root/cpu.program.first" "$root/cpu.program.seen" $((end - begin)))
  result_web=$(cpu_ms_per_minute "$root/cpu.web.first" "$root/cpu.web.seen" $((end - begin)))
  echo "idle_cpu $name: program ${result_program} ms/min, web process ${result_web} ms/min (${#web[@]} web process(es))" >&2
}

# The page that stands for the window's own cost: a one-second timer that does nothing.
static_page=$work/page.html
cat >"$static_page" <<'EOF'
<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Talvex Quenda Tessil</title></head>
<body><p>Nothing changes on this page.</p><script>setInterval(() => {}, 1000);</script></body></html>
EOF

# The same page asking the host for its state once a second and dropping the
# answer: what the round trip alone costs (the state floor_poll, not run unless
# TESSIL_IDLE_STATES names it).
poll_page=$work/poll.html
cat >"$poll_page" <<'EOF'
<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Talvex Quenda Tessil</title></head>
<body><p>Nothing changes on this page.</p>
<script>setInterval(() => { window.tessilHost.invoke("tessil_state", {}).catch(() => {}); }, 1000);</script>
</body></html>
EOF

# The poll page that also shows a new text after every answer: the least that a
# page showing a time that changes each second can cost, as the timing status
# page does while collecting (the state floor_tick, not run unless named).
tick_page=$work/tick.html
cat >"$tick_page" <<'EOF'
<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Talvex Quenda Tessil</title></head>
<body><p>Nothing changes on this page but <time id="now">the time</time>.</p>
<script>
const now = document.getElementById("now");
setInterval(() => {
  window.tessilHost.invoke("tessil_state", {}).then(() => {
    now.textContent = new Date().toISOString().slice(0, 19);
  }).catch(() => {});
}, 1000);
</script>
</body></html>
EOF

# A state with nothing saved: $1 its name, then as for `measure`.
measure_unpaired() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  start_session "$work/$name"
  ready_line=
  measure "$name" "$@"
  cleanup
}

# A state collecting a meeting that never changes: $1 its name, then the
# program's own overrides; the program is the test build routed to the peers.
measure_collecting() {
  local name=$1 root=$work/$1
  shift
  mkdir -p "$root"
  start_session "$root"
  exec {peers_in}> >(env -i "${session_env[@]}" "$peers" "$root" >"$root/peers.out" 2>"$root/peers.err")
  wait_line "$root/peers.out" 30 || fail "idle_peers did not start: $(cat "$root/peers.err")"
  grep -qx ready "$root/peers.out" || fail "idle_peers: $(cat "$root/peers.out" "$root/peers.err")"
  local peer_env
  mapfile -t peer_env <"$root/peers.env"
  ready_line=collecting
  measure "$name" "${peer_env[@]}" "$@" -- "$test_program"
  # The helper ends when its input closes and tells what the service saw.
  exec {peers_in}>&-
  peers_in=
  local i
  for ((i = 0; i < 50; i++)); do
    grep -q 'configuration reads' "$root/peers.err" 2>/dev/null && break
    sleep 0.1
  done
  sed "s/^/idle_cpu $name: /" "$root/peers.err" >&2 || true
  cleanup
}

states=" ${TESSIL_IDLE_STATES:-floor stopped floor_collecting collecting} "
declare -A total=()
for state in floor floor_poll floor_tick stopped floor_collecting collecting; do
  [[ $states == *" $state "* ]] || continue
  case $state in
    floor) measure_unpaired floor TESSIL_TEST_STATIC_PAGE="$static_page" -- "$test_program" ;;
    floor_poll) measure_unpaired floor_poll TESSIL_TEST_STATIC_PAGE="$poll_page" -- "$test_program" ;;
    floor_tick) measure_unpaired floor_tick TESSIL_TEST_STATIC_PAGE="$tick_page" -- "$test_program" ;;
    stopped) measure_unpaired stopped -- "$program" ;;
    floor_collecting) measure_collecting floor_collecting TESSIL_TEST_STATIC_PAGE="$static_page" ;;
    collecting) measure_collecting collecting ;;
  esac
  total[$state]=$((result_program + result_web))
done

if [[ -n ${total[floor_collecting]:-} && -n ${total[collecting]:-} ]]; then
  echo "idle_cpu collecting: ${total[floor_collecting]} ms/min collecting behind the static page," \
    "$((total[collecting] - total[floor_collecting])) ms/min added by the program's own page" >&2
fi
if [[ -n ${total[floor]:-} ]]; then
  floor=${total[floor]}
  ((floor > 0)) || floor=1
  for state in floor_poll floor_tick stopped collecting; do
    [[ -n ${total[$state]:-} ]] || continue
    awk -v state="$state" -v c="${total[$state]}" -v f="$floor" 'BEGIN { printf "idle_ratio %s %.2f\n", state, c / f }'
  done
fi
