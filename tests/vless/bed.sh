#!/bin/bash
# Namespace bed for the VLESS tests: a client namespace NAMEc and a server namespace NAMEs joined
# by a veth pair, v2ray serving VLESS in the server namespace (freedom outbound).
#
#   client 10.210.0.1/24 and fd21:0:0:210::1/64 (default routes via the server side), server
#   10.210.0.2/24 and fd21:0:0:210::2/64; server-side hosts 10.220.0.1/24 and fd21:0:0:220::1/64 on the
#   server namespace's loopback.
#   v2ray: vless over tcp :10001, over tls :10002, over ws+tls :10003 (path /ray), and over tcp on
#   the server's IPv6 address [fd21:0:0:210::2]:10004.
#
# Run as `bed.sh FUNCTION NAME ARGS...`; state lives in /tmp/vbed-NAME.
set -u

dir() { echo "/tmp/vbed-$1"; }

up() {
  local n=$1
  [ "$(id -u)" = 0 ] || { echo "bed: needs root" >&2; return 1; }
  down "$n" 2>/dev/null
  mkdir -p "$(dir "$n")" || return 1
  ip netns add "${n}c" && ip netns add "${n}s" || return 1
  ip link add "${n}vc" netns "${n}c" type veth peer name "${n}vs" netns "${n}s" || return 1
  ip -n "${n}c" link set lo up
  ip -n "${n}s" link set lo up
  ip -n "${n}c" addr add 10.210.0.1/24 dev "${n}vc"
  ip -n "${n}s" addr add 10.210.0.2/24 dev "${n}vs"
  # No link-local addresses: they would appear after DAD, in the middle of a route comparison.
  ip -n "${n}c" link set "${n}vc" addrgenmode none
  ip -n "${n}s" link set "${n}vs" addrgenmode none
  ip -n "${n}c" link set "${n}vc" up
  ip -n "${n}s" link set "${n}vs" up
  ip -n "${n}c" route add default via 10.210.0.2
  ip -n "${n}s" addr add 10.220.0.1/24 dev lo
  ip -n "${n}c" addr add fd21:0:0:210::1/64 dev "${n}vc" nodad || return 1
  ip -n "${n}s" addr add fd21:0:0:210::2/64 dev "${n}vs" nodad || return 1
  ip -n "${n}s" addr add fd21:0:0:220::1/64 dev lo nodad || return 1
  ip -n "${n}c" -6 route add default via fd21:0:0:210::2 || return 1
}

# cert NAME HOST: a self-signed certificate for HOST (also its own authority) in the state folder.
cert() {
  local n=$1 host=$2 d
  d=$(dir "$n")
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$host" -addext "subjectAltName=DNS:$host" \
    -keyout "$d/key.pem" -out "$d/cert.pem" >/dev/null 2>&1
}

# v2ray NAME UUID: starts v2ray in the server namespace and waits for its ports.
v2ray() {
  local n=$1 uuid=$2 d
  d=$(dir "$n")
  local tls="\"security\":\"tls\",\"tlsSettings\":{\"certificates\":[{\"certificateFile\":\"$d/cert.pem\",\"keyFile\":\"$d/key.pem\"}]}"
  local clients="\"settings\":{\"clients\":[{\"id\":\"$uuid\"}],\"decryption\":\"none\"}"
  cat >"$d/v2ray.json" <<JSON
{"log":{"loglevel":"warning"},
 "inbounds":[
  {"listen":"10.210.0.2","port":10001,"protocol":"vless",$clients,"streamSettings":{"network":"tcp"}},
  {"listen":"10.210.0.2","port":10002,"protocol":"vless",$clients,"streamSettings":{"network":"tcp",$tls}},
  {"listen":"10.210.0.2","port":10003,"protocol":"vless",$clients,"streamSettings":{"network":"ws",$tls,"wsSettings":{"path":"/ray"}}},
  {"listen":"fd21:0:0:210::2","port":10004,"protocol":"vless",$clients,"streamSettings":{"network":"tcp"}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
  ip netns exec "${n}s" setsid v2ray -config "$d/v2ray.json" >"$d/v2ray.log" 2>&1 </dev/null &
  echo $! >"$d/v2ray.pid"
  for _ in $(seq 100); do
    if ip netns exec "${n}s" ss -ltn | grep -q ':10003 ' && ip netns exec "${n}s" ss -ltn | grep -q ':10004 '; then return 0; fi
    sleep 0.05
  done
  echo "bed: v2ray did not start: $(cat "$d/v2ray.log")" >&2
  return 1
}

down() {
  local n=$1 d
  d=$(dir "$n")
  for f in "$d"/*.pid; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null
  done
  ip netns del "${n}c" 2>/dev/null
  ip netns del "${n}s" 2>/dev/null
  rm -rf "$d"
  return 0
}

"$@"
