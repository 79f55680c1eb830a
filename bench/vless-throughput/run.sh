#!/bin/bash
# Throughput of one TCP stream through a VLESS proxy on the namespace bed of tests/vless/bed.sh
# (client namespace, v2ray serving VLESS in the server namespace): our core through its TUN
# adapter against v2ray's own client through its SOCKS inbound, over tcp and over tls, with the
# same sender and sink (vless-bench-load). Prints Mbit/s as the median of --runs runs of --bytes
# bytes, the ratio ours/v2ray, and the peak resident memory of our core's process and of the
# v2ray client. A benchmark, not a test: it asserts nothing. The machine may be shared: the load
# average is printed too.
#
# usage: bench/vless-throughput/run.sh [--build DIR] [--runs N] [--bytes N] [--mtu N] [--kinds "tcp tls"]
# --mtu sets the adapter's MTU in our configuration (else the core's default).
# Needs root and v2ray; build the targets vless-bench-load and vless-bench-core first.

set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bed="$root/tests/vless/bed.sh"
build=$(ls -td "$root"/build*/ 2>/dev/null | head -1)
runs=3
bytes=$((1 << 30))
mtu=
kinds="tcp tls"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --bytes) bytes=$2; shift 2 ;;
    --mtu) mtu=",\"mtu\":$2"; shift 2 ;;
    --kinds) kinds=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--runs N] [--bytes N] [--mtu N] [--kinds LIST]" >&2; exit 2 ;;
  esac
done
load="$build/bench/vless-throughput/vless-bench-load"
core="$build/bench/vless-throughput/vless-bench-core"
[ -x "$load" ] && [ -x "$core" ] || { echo "build vless-bench-load and vless-bench-core (in $build)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
command -v v2ray >/dev/null || { echo "needs v2ray" >&2; exit 1; }

uuid=6f2c1d3e-8a4b-4c5d-9e6f-7a8b9c0d1e2f
name="vb$$"
dir="/tmp/vbed-$name"
cleanup() {
  [ -n "${core_pid:-}" ] && kill "$core_pid" 2>/dev/null
  [ -n "${client_pid:-}" ] && kill "$client_pid" 2>/dev/null
  wait 2>/dev/null
  bash "$bed" down "$name"
}
trap cleanup EXIT
bash "$bed" up "$name" && bash "$bed" cert "$name" vless.test && bash "$bed" v2ray "$name" "$uuid" || exit 1
ip netns exec "${name}s" "$load" sink 10.220.0.1 5201 &
echo $! >"$dir/sink.pid"
sleep 0.3

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
peak_rss() { awk '/^VmHWM/ {print $2 " " $3}' "/proc/$1/status" 2>/dev/null; }

# Runs the sender $runs times (extra arguments: the SOCKS proxy); prints the median Mbit/s.
measure() {
  for _ in $(seq "$runs"); do
    ip netns exec "${name}c" "$load" send 10.220.0.1 5201 "$bytes" "$@"
  done | median
}

envelope() {  # KIND
  local extra='"port":10001'
  [ "$1" = tls ] && extra='"port":10002,"tls":true,"servername":"vless.test"'
  cat <<JSON
{"data":{"mihomo_config":{"mode":"rule","proxies":[{"name":"v2","type":"vless","server":"10.210.0.2","uuid":"$uuid",$extra}],
 "rules":["MATCH,v2"],"tun":{"stack":"system","auto-route":true,"auto-detect-interface":true$mtu}}}}
JSON
}

v2ray_client() {  # KIND
  local stream='{"network":"tcp"}' port=10001
  [ "$1" = tls ] && stream='{"network":"tcp","security":"tls","tlsSettings":{"serverName":"vless.test","allowInsecure":true}}' && port=10002
  cat <<JSON
{"log":{"loglevel":"warning"},
 "inbounds":[{"listen":"127.0.0.1","port":1080,"protocol":"socks","settings":{"udp":false}}],
 "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"10.210.0.2","port":$port,"users":[{"id":"$uuid","encryption":"none"}]}]},"streamSettings":$stream}]}
JSON
}

printf "%-6s %14s %14s %7s %18s %18s\n" transport "ours Mbit/s" "v2ray Mbit/s" ratio "ours peak RSS" "v2ray peak RSS"
for kind in $kinds; do
  envelope "$kind" >"$dir/envelope-$kind.json"
  SSL_CERT_FILE="$dir/cert.pem" LOCALAPPDATA="$dir/home" BRENVO_TUNNEL_JOURNAL="$dir/journal" \
    BRENVO_RESOLV_CONF="$dir/resolv.conf" ip netns exec "${name}c" "$core" "$dir/envelope-$kind.json" >"$dir/core-$kind.log" 2>&1 &
  core_pid=$!
  for _ in $(seq 100); do grep -q connected "$dir/core-$kind.log" && break; sleep 0.1; done
  grep -q connected "$dir/core-$kind.log" || { echo "our core did not connect: $(cat "$dir/core-$kind.log")" >&2; exit 1; }
  ours=$(measure)
  kill -TERM "$core_pid"
  wait "$core_pid"
  core_pid=
  ours_rss=$(sed -n 's/^peak RSS[[:space:]]*//p' "$dir/core-$kind.log")

  v2ray_client "$kind" >"$dir/client-$kind.json"
  ip netns exec "${name}c" v2ray -config "$dir/client-$kind.json" >"$dir/client-$kind.log" 2>&1 &
  client_pid=$!
  for _ in $(seq 100); do ip netns exec "${name}c" ss -ltn | grep -q ':1080 ' && break; sleep 0.05; done
  theirs=$(measure 127.0.0.1 1080)
  theirs_rss=$(peak_rss "$client_pid")
  kill "$client_pid"
  wait "$client_pid" 2>/dev/null
  client_pid=

  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf "%-6s %14s %14s %7s %18s %18s\n" "$kind" "$ours" "$theirs" "$ratio" "$ours_rss" "$theirs_rss"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
