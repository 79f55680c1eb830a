#!/bin/bash
# Our VLESS core through its TUN adapter against v2ray's own client (SOCKS inbound for TCP, a
# dokodemo-door forwarder for UDP) on the namespace bed of tests/vless/bed.sh (client namespace,
# v2ray serving VLESS in the server namespace, the load's sinks on the server namespace's loopback
# address), over tcp and over tls, in one run with the same load (vless-bench-load). Parts:
#   throughput  one TCP stream: Mbit/s as the median of --runs runs of --bytes bytes, the ratio
#               ours/v2ray, the client process's CPU seconds per gigabyte carried (the figure
#               that moves least with the machine's load), and the peak resident memory of each
#               client process
#   connect     our manager's Connect() -> returned, and -> first byte back through the tunnel
#   flows       --flows TCP connections open at once, each sending --flow-bytes: how many completed,
#               in what time, and the client's largest resident memory meanwhile
#   udp         --udp-count datagrams of --udp-size bytes at each of --udp-rates Mbit/s (0: as fast
#               as the sender's socket takes them): sent and received Mbit/s and the loss
# A benchmark, not a test: it asserts nothing. The machine may be shared: the CPU model, core count
# and load average are printed. Everything it starts (namespaces, v2ray, the load, the cores) is
# removed when it ends, also when interrupted.
#
# usage: bench/vless-throughput/run.sh [--build DIR] [--parts LIST] [--kinds "tcp tls"] [--runs N]
#          [--bytes N] [--mtu N] [--flows N] [--flow-bytes N] [--udp-count N] [--udp-size N] [--udp-rates LIST]
# --mtu sets the adapter's MTU in our configuration (else the core's default).
# Needs root and v2ray; build the targets vless-bench-load and vless-bench-core first.

set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bed="$root/tests/vless/bed.sh"
build=$(ls -td "$root"/build*/ 2>/dev/null | head -1)
parts="throughput connect flows udp"
runs=3
bytes=$((1 << 30))
mtu=
kinds="tcp tls"
flows=1000
flow_bytes=100000
udp_count=100000
udp_size=1400
udp_rates="300 0"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --parts) parts=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --bytes) bytes=$2; shift 2 ;;
    --mtu) mtu=",\"mtu\":$2"; shift 2 ;;
    --kinds) kinds=$2; shift 2 ;;
    --flows) flows=$2; shift 2 ;;
    --flow-bytes) flow_bytes=$2; shift 2 ;;
    --udp-count) udp_count=$2; shift 2 ;;
    --udp-size) udp_size=$2; shift 2 ;;
    --udp-rates) udp_rates=$2; shift 2 ;;
    *) sed -n 's/^# usage: //p;s/^#          //p' "$0" >&2; exit 2 ;;
  esac
done
load="$build/bench/vless-throughput/vless-bench-load"
core="$build/bench/vless-throughput/vless-bench-core"
[ -x "$load" ] && [ -x "$core" ] || { echo "build vless-bench-load and vless-bench-core (in $build)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
command -v v2ray >/dev/null || { echo "needs v2ray" >&2; exit 1; }
has() { case " $parts " in *" $1 "*) return 0 ;; esac; return 1; }

uuid=6f2c1d3e-8a4b-4c5d-9e6f-7a8b9c0d1e2f
name="vb$$"
dir="/tmp/vbed-$name"
host=10.220.0.1
# Ends every process in the bed's namespaces (the cores, v2ray, the load), then the bed itself.
cleanup() {
  trap - EXIT INT TERM HUP
  local ns pids
  for ns in "${name}c" "${name}s"; do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    # shellcheck disable=SC2086
    [ -n "$pids" ] && kill -TERM $pids 2>/dev/null
  done
  sleep 0.3
  for ns in "${name}c" "${name}s"; do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    # shellcheck disable=SC2086
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
  done
  bash "$bed" down "$name"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
# Long steps run in the background and are waited for, so an interrupt is handled at once.
run() { "$@" & wait $!; }

bash "$bed" up "$name" && bash "$bed" cert "$name" vless.test && bash "$bed" v2ray "$name" "$uuid" || exit 1
ip netns exec "${name}s" "$load" sink "$host" 5201 &
ip netns exec "${name}s" "$load" udp-sink "$host" 5301 &
sleep 0.3

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
peak_rss() { awk '/^VmHWM/ {print $2 " " $3}' "/proc/$1/status" 2>/dev/null; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null; }
# CPU seconds per GB of process $1 between tick counts $2 and $3 over $runs runs of $bytes.
cpu_per_gb() {
  awk -v a="$2" -v b="$3" -v hz="$(getconf CLK_TCK)" -v gb="$(awk -v r="$runs" -v n="$bytes" 'BEGIN {print r * n / 1e9}')" \
    'BEGIN { printf "%.2f", (b - a) / hz / gb }'
}

# Runs the sender $runs times (extra arguments: the SOCKS proxy); prints the median Mbit/s.
measure() {
  local out="$dir/measure"
  : >"$out"
  for _ in $(seq "$runs"); do
    run ip netns exec "${name}c" "$load" send "$host" 5201 "$bytes" "$@" >>"$out"
  done
  median <"$out"
}

# Runs `flows` against the sink (extra arguments: the SOCKS proxy) while sampling the resident
# memory of process $1; prints the load's line and the largest sample.
flows_with_rss() {
  local pid=$1 max=0 kb
  shift
  ip netns exec "${name}c" "$load" flows "$host" 5201 "$flows" "$flow_bytes" "$@" >"$dir/flows" 2>&1 &
  local lp=$!
  while kill -0 "$lp" 2>/dev/null; do
    kb=$(rss_kb "$pid")
    [ -n "$kb" ] && [ "$kb" -gt "$max" ] && max=$kb
    sleep 0.05
  done
  wait "$lp"
  echo "$(tr -d '\n' <"$dir/flows"), largest RSS $((max / 1024)) MB"
}

# udp TARGET_PORT_ADDR...: one line per rate.
udp_rates() {
  local rate
  for rate in $udp_rates; do
    echo "$rate Mbit/s offered: $(run ip netns exec "${name}c" "$load" udp-send "$1" "$2" "$udp_count" "$udp_size" "$rate")"
  done
}

envelope() {  # KIND
  local extra='"port":10001'
  [ "$1" = tls ] && extra='"port":10002,"tls":true,"servername":"vless.test"'
  cat <<JSON
{"data":{"mihomo_config":{"mode":"rule","proxies":[{"name":"v2","type":"vless","server":"10.210.0.2","uuid":"$uuid","udp":true,$extra}],
 "rules":["MATCH,v2"],"tun":{"stack":"system","auto-route":true,"auto-detect-interface":true$mtu}}}}
JSON
}

v2ray_client() {  # KIND
  local stream='{"network":"tcp"}' port=10001
  [ "$1" = tls ] && stream='{"network":"tcp","security":"tls","tlsSettings":{"serverName":"vless.test","allowInsecure":true}}' && port=10002
  cat <<JSON
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"127.0.0.1","port":1080,"protocol":"socks","settings":{"udp":false}},
  {"listen":"127.0.0.1","port":5301,"protocol":"dokodemo-door","settings":{"address":"$host","port":5301,"network":"udp"}}],
 "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"10.210.0.2","port":$port,"users":[{"id":"$uuid","encryption":"none"}]}]},"streamSettings":$stream}]}
JSON
}

start_core() {  # KIND
  envelope "$1" >"$dir/envelope-$1.json"
  SSL_CERT_FILE="$dir/cert.pem" LOCALAPPDATA="$dir/home" BRENVO_TUNNEL_JOURNAL="$dir/journal" \
    BRENVO_RESOLV_CONF="$dir/resolv.conf" ip netns exec "${name}c" "$core" "$dir/envelope-$1.json" --first-byte "$host" 5201 \
    >"$dir/core-$1.log" 2>&1 &
  core_pid=$!
  for _ in $(seq 100); do grep -q '^connected' "$dir/core-$1.log" && return 0; sleep 0.1; done
  echo "our core did not connect: $(cat "$dir/core-$1.log")" >&2
  exit 1
}
stop_core() {
  kill -TERM "$core_pid"
  wait "$core_pid"
}
start_v2ray() {  # KIND
  v2ray_client "$1" >"$dir/client-$1.json"
  ip netns exec "${name}c" v2ray -config "$dir/client-$1.json" >"$dir/client-$1.log" 2>&1 &
  client_pid=$!
  for _ in $(seq 100); do ip netns exec "${name}c" ss -ltn | grep -q ':1080 ' && return 0; sleep 0.05; done
  echo "v2ray's client did not start: $(cat "$dir/client-$1.log")" >&2
  exit 1
}
stop_v2ray() {
  kill "$client_pid"
  wait "$client_pid" 2>/dev/null
}

echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A result
for kind in $kinds; do
  start_core "$kind"
  has connect && result[connect-$kind]=$(sed -n 's/^connect /Connect() returned after /p' "$dir/core-$kind.log")
  if has throughput; then
    before=$(cpu_ticks "$core_pid")
    result[ours-$kind]=$(measure)
    result[ours-cpu-$kind]=$(cpu_per_gb "$core_pid" "$before" "$(cpu_ticks "$core_pid")")
  fi
  has flows && result[ours-flows-$kind]=$(flows_with_rss "$core_pid")
  has udp && result[ours-udp-$kind]=$(udp_rates "$host" 5301)
  stop_core
  result[ours-rss-$kind]=$(sed -n 's/^peak RSS[[:space:]]*//p' "$dir/core-$kind.log")

  start_v2ray "$kind"
  if has throughput; then
    before=$(cpu_ticks "$client_pid")
    result[theirs-$kind]=$(measure 127.0.0.1 1080)
    result[theirs-cpu-$kind]=$(cpu_per_gb "$client_pid" "$before" "$(cpu_ticks "$client_pid")")
  fi
  has flows && result[theirs-flows-$kind]=$(flows_with_rss "$client_pid" 127.0.0.1 1080)
  has udp && result[theirs-udp-$kind]=$(udp_rates 127.0.0.1 5301)
  result[theirs-rss-$kind]=$(peak_rss "$client_pid")
  stop_v2ray
done

if has throughput; then
  printf "\n%-6s %12s %13s %6s %11s %12s %15s %15s\n" transport "ours Mbit/s" "v2ray Mbit/s" ratio "ours CPU-s/GB" \
    "v2ray CPU-s/GB" "ours peak RSS" "v2ray peak RSS"
  for kind in $kinds; do
    ratio=$(awk -v a="${result[ours-$kind]}" -v b="${result[theirs-$kind]}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    printf "%-6s %12s %13s %6s %13s %14s %15s %15s\n" "$kind" "${result[ours-$kind]}" "${result[theirs-$kind]}" "$ratio" \
      "${result[ours-cpu-$kind]}" "${result[theirs-cpu-$kind]}" "${result[ours-rss-$kind]}" "${result[theirs-rss-$kind]}"
  done
fi
for kind in $kinds; do
  echo
  has connect && echo "$kind connect: ${result[connect-$kind]}"
  if has flows; then
    echo "$kind $flows flows of $flow_bytes bytes, ours:  ${result[ours-flows-$kind]}"
    echo "$kind $flows flows of $flow_bytes bytes, v2ray: ${result[theirs-flows-$kind]}"
  fi
  if has udp; then
    echo "$kind UDP, $udp_count datagrams of $udp_size bytes, ours:"
    echo "${result[ours-udp-$kind]}" | sed 's/^/  /'
    echo "$kind UDP, $udp_count datagrams of $udp_size bytes, v2ray:"
    echo "${result[theirs-udp-$kind]}" | sed 's/^/  /'
  fi
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
