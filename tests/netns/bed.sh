#!/bin/bash
# Network-namespace test bed: two namespaces joined by a veth pair, with a WireGuard device in each
# (our awgd or Debian's wireguard-go), configured with the wg tool.
#
# Source it for the functions, or run it as `bed.sh FUNCTION ARGS...` (without the bed_ prefix).
# Every bed has a short NAME (at most 6 characters); its namespaces are NAMEa and NAMEb, its state
# lives in /tmp/bed-NAME (process ids, keys, logs), and `bed.sh down NAME` removes all of it.
#
# Addresses: veth 10.200.0.1/24 (a) and 10.200.0.2/24 (b), fd20::1 and fd20::2; tunnel
# 10.201.0.1/24 (a) and 10.201.0.2/24 (b), fd21::1 and fd21::2. Listen ports 51001 (a), 51002 (b).
#
# Environment: AWGD (path of the awgd binary), LOG_LEVEL for awgd (default verbose).

set -u
umask 077

bed_dir() { echo "/tmp/bed-$1"; }

bed_need_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "bed: needs root (network namespaces, TUN devices)" >&2
    return 1
  fi
}

# bed_up NAME: creates the namespaces and the veth link (removing a leftover bed of that name).
bed_up() {
  local name=$1 dir
  bed_need_root || return 1
  dir=$(bed_dir "$name")
  bed_down "$name" 2>/dev/null
  mkdir -p "$dir" || return 1
  ip netns add "${name}a" || return 1
  ip netns add "${name}b" || return 1
  ip link add "${name}va" netns "${name}a" type veth peer name "${name}vb" netns "${name}b" || return 1
  ip -n "${name}a" link set lo up
  ip -n "${name}b" link set lo up
  ip -n "${name}a" addr add 10.200.0.1/24 dev "${name}va"
  ip -n "${name}b" addr add 10.200.0.2/24 dev "${name}vb"
  ip -n "${name}a" addr add fd20::1/64 dev "${name}va" nodad
  ip -n "${name}b" addr add fd20::2/64 dev "${name}vb" nodad
  ip -n "${name}a" link set "${name}va" up
  ip -n "${name}b" link set "${name}vb" up
}

# bed_down NAME: stops the bed's processes, removes its namespaces, sockets and state.
bed_down() {
  local name=$1
  bed_stop_devices "$name"
  ip netns del "${name}a" 2>/dev/null
  ip netns del "${name}b" 2>/dev/null
  rm -rf "$(bed_dir "$name")"
  return 0
}

# bed_start NAME SIDE KIND IFNAME: starts awgd or wggo (wireguard-go) in namespace NAME+SIDE and
# waits for its UAPI socket. Prints the process id.
bed_start() {
  local name=$1 side=$2 kind=$3 ifname=$4 dir ns pid
  dir=$(bed_dir "$name")
  ns="${name}${side}"
  echo "$ifname" >>"$dir/ifnames"
  case "$kind" in
    awgd)
      LOG_LEVEL=${LOG_LEVEL:-verbose} setsid ip netns exec "$ns" "${AWGD:?set AWGD to the awgd binary}" --foreground "$ifname" \
        >"$dir/$ifname.log" 2>&1 </dev/null &
      pid=$!
      ;;
    wggo)
      WG_PROCESS_FOREGROUND=1 LOG_LEVEL=${WGGO_LOG_LEVEL:-error} setsid ip netns exec "$ns" wireguard-go -f "$ifname" \
        >"$dir/$ifname.log" 2>&1 </dev/null &
      pid=$!
      ;;
    *)
      echo "bed: unknown device kind $kind" >&2
      return 1
      ;;
  esac
  echo "$pid" >>"$dir/pids"
  for _ in $(seq 1 100); do
    [ -S "/var/run/wireguard/$ifname.sock" ] && { echo "$pid"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "bed: $kind did not come up on $ifname:" >&2
  cat "$dir/$ifname.log" >&2
  return 1
}

# bed_tunnel NAME KIND_A KIND_B: starts a device on each side and joins them: keys, listen ports,
# peers with endpoints on the veth, tunnel addresses, links up. Interface names NAMEta and NAMEtb.
bed_tunnel() {
  local name=$1 kind_a=$2 kind_b=$3 dir side kind
  dir=$(bed_dir "$name")
  for side in a b; do
    if [ $side = a ]; then kind=$kind_a; else kind=$kind_b; fi
    bed_start "$name" $side "$kind" "${name}t$side" >/dev/null || return 1
    wg genkey >"$dir/key-$side"
    wg pubkey <"$dir/key-$side" >"$dir/pub-$side"
  done
  ip netns exec "${name}a" wg set "${name}ta" private-key "$dir/key-a" listen-port 51001 \
    peer "$(cat "$dir/pub-b")" endpoint 10.200.0.2:51002 allowed-ips 10.201.0.2/32,fd21::2/128 || return 1
  ip netns exec "${name}b" wg set "${name}tb" private-key "$dir/key-b" listen-port 51002 \
    peer "$(cat "$dir/pub-a")" endpoint 10.200.0.1:51001 allowed-ips 10.201.0.1/32,fd21::1/128 || return 1
  ip -n "${name}a" addr add 10.201.0.1/24 dev "${name}ta"
  ip -n "${name}b" addr add 10.201.0.2/24 dev "${name}tb"
  ip -n "${name}a" addr add fd21::1/64 dev "${name}ta" nodad
  ip -n "${name}b" addr add fd21::2/64 dev "${name}tb" nodad
  ip -n "${name}a" link set "${name}ta" up
  ip -n "${name}b" link set "${name}tb" up
}

# bed_stop_devices NAME: stops the devices of a bed (TERM, then KILL after 5 s) and removes their
# sockets, keeping the namespaces.
bed_stop_devices() {
  local name=$1 dir pid ifname alive
  dir=$(bed_dir "$name")
  if [ -f "$dir/pids" ]; then
    while read -r pid; do [ -n "$pid" ] && kill "$pid" 2>/dev/null; done <"$dir/pids"
    for _ in $(seq 1 25); do
      alive=0
      while read -r pid; do [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && alive=1; done <"$dir/pids"
      [ $alive = 0 ] && break
      sleep 0.2
    done
    while read -r pid; do [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; done <"$dir/pids"
    : >"$dir/pids"
  fi
  if [ -f "$dir/ifnames" ]; then
    while read -r ifname; do [ -n "$ifname" ] && rm -f "/var/run/wireguard/$ifname.sock"; done <"$dir/ifnames"
  fi
  return 0
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  cmd=${1:?usage: bed.sh up|down|start|tunnel|stop_devices ARGS...}
  shift
  "bed_$cmd" "$@"
fi
