#!/bin/bash
# window-as-user.sh [BUILD_DIR] (as root): the window of brenvoapp, started as an ordinary user
# (nobody, no capability) under Xvfb with a session bus of its own, connects over AmneziaWG in a
# namespace bed through the tunnel helper installed beside it.
#
# The bed (tests/netns/bed.sh): wireguard-go and the service stand-in (tools/demo-service) in the
# server namespace; in the client namespace, as nobody, WebKitWebDriver starts the installed
# program with --automation. A script in the page signs in by e-mail code and calls ConnectAWG
# through the page's own bridge (the window's message handler); the status, a ping through the
# tunnel, DisconnectAWG and the client's routes afterwards are checked. Prints PASS or FAIL lines
# and exits non-zero when one failed; 77 (skipped) without root, a tool or the built page.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
bed="bash $root/tests/netns/bed.sh"
name=w$(($$ % 100000))
a=${name}a b=${name}b
fails=0
check() { if [ "$1" = ok ]; then echo "PASS $2"; else echo "FAIL $2"; fails=$((fails + 1)); fi; }

for tool in xvfb-run dbus-run-session WebKitWebDriver wireguard-go wg setpriv setcap curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: needs $tool"; exit 77; }
done
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
[ -f "$root/frontend/dist/index.html" ] || { echo "SKIP: the page is not built (cd frontend && npm run build)"; exit 77; }

tmp=$(mktemp -d /tmp/brenvo-window-XXXXXX)
chmod 755 "$tmp"
cleanup() {
  # The user's side runs in a process group of its own (setsid): Xvfb, the buses, the driver, the window.
  [ -n "${driver:-}" ] && kill -KILL -- "-$driver" 2>/dev/null
  [ -n "${service:-}" ] && kill "$service" 2>/dev/null
  $bed down "$name" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

# The bed: the peer's tunnel address 10.201.0.2, the client's default route over the veth.
$bed up "$name" || exit 1
$bed start "$name" b wggo "${name}tb" >/dev/null || exit 1
(umask 077; wg genkey >"$tmp/client.key"; wg genkey >"$tmp/peer.key")
wg pubkey <"$tmp/client.key" >"$tmp/client.pub"
wg pubkey <"$tmp/peer.key" >"$tmp/peer.pub"
ip netns exec "$b" wg set "${name}tb" private-key "$tmp/peer.key" listen-port 51002 peer "$(cat "$tmp/client.pub")" allowed-ips 10.201.0.1/32
ip -n "$b" addr add 10.201.0.2/24 dev "${name}tb"
ip -n "$b" link set "${name}tb" up
ip -n "$a" route add default via 10.200.0.2 metric 200
cat >"$tmp/tunnel.conf" <<CONF
[Interface]
PrivateKey = $(cat "$tmp/client.key")
Address = 10.201.0.1/24

[Peer]
PublicKey = $(cat "$tmp/peer.pub")
AllowedIPs = 0.0.0.0/0
Endpoint = 10.200.0.2:51002
PersistentKeepalive = 25
CONF
ip netns exec "$b" "$build/tools/demo-service/demo-service" --listen 10.200.0.2:18080 --awg-config "$tmp/tunnel.conf" \
  --otp-code 1234 >"$tmp/service.log" 2>&1 &
service=$!

# The user's folders; the program installed in its APPDATA with the helper beside it (root's files,
# the helper with its file capabilities), and a TUN node open to everyone for the program's mount
# namespace (desktops have /dev/net/tun 0666; here it may be root's only).
u=$tmp/user
mkdir -p "$u/data/brenvoapp" "$u/home" "$u/run" "$u/state/data" "$u/state/journal" "$u/state/uapi" "$u/tmp"
install -m 0755 "$build/products/brenvoapp/brenvoapp" "$u/data/brenvoapp/brenvoapp"
install -m 0755 "$build/products/brenvoapp/brenvo-tunnel-helper" "$u/data/brenvoapp/brenvo-tunnel-helper"
chown -R 65534:65534 "$u"
chown root:root "$u/data/brenvoapp/brenvoapp" "$u/data/brenvoapp/brenvo-tunnel-helper"
setcap cap_net_admin,cap_net_raw+ep "$u/data/brenvoapp/brenvo-tunnel-helper"  # after chown, which clears it
chmod 700 "$u/run"
mknod -m 666 "$tmp/tun" c 10 200
routes_before=$(ip -n "$a" -4 route show table all | grep -v ' table local')

for i in $(seq 100); do grep -q "listening on" "$tmp/service.log" && break; sleep 0.1; done
port=4444
setsid ip netns exec "$a" sh -c "mount --bind $tmp/tun /dev/net/tun && exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
  env -i PATH=/usr/bin:/bin HOME=$u/home XDG_RUNTIME_DIR=$u/run APPDATA=$u/data LOCALAPPDATA=$u/data/local TMPDIR=$u/tmp NO_AT_BRIDGE=1 \
  AWG_CONFIG_URL=http://10.200.0.2:18080/brenvoapp/desktop/config.json BRENVO_MIRRORS= BRENVO_ROUTE_SOURCES= BRENVO_BYPASS_RESOLVERS= \
  BRENVO_TUNNEL_JOURNAL=$u/state/journal/tunnel.journal BRENVO_TUNNEL_DATA_DIR=$u/state/data BRENVO_UAPI_DIR=$u/state/uapi \
  xvfb-run -a -s '-screen 0 1280x1024x24 -nolisten tcp' dbus-run-session -- WebKitWebDriver --port=$port" >"$tmp/driver.log" 2>&1 &
driver=$!
disown "$driver"
wd() { ip netns exec "$a" curl -s -m 120 -H 'Content-Type: application/json' "$@"; }
for i in $(seq 100); do wd "http://127.0.0.1:$port/status" >/dev/null && break; sleep 0.2; done
sid=$(wd -d "{\"capabilities\":{\"alwaysMatch\":{\"webkitgtk:browserOptions\":{\"binary\":\"$u/data/brenvoapp/brenvoapp\",\"args\":[\"--automation\"]}}}}" \
  "http://127.0.0.1:$port/session" | sed -n 's/.*"sessionId":"\([^"]*\)".*/\1/p')
[ -n "$sid" ] && check ok "the window started as nobody under Xvfb" || { check no "the window started"; cat "$tmp/driver.log"; exit 1; }
pid=$(pgrep -u 65534 -x brenvoapp | head -1)
check "$([ -n "$pid" ] && grep -q '^CapEff:.0000000000000000' /proc/$pid/status && echo ok)" "the program (pid $pid) runs as uid $(stat -c %u /proc/$pid) without capabilities"

# Calls of bound operations through the page's bridge: the window's message handler.
page_script() {
  cat <<'JS'
const done = arguments[arguments.length - 1];
let next = 1;
function call(method, args) {
  return new Promise((resolve) => {
    const id = 1000000 + next++;
    const prev = window.__brenvoReply;
    window.__brenvoReply = (i, r) => { if (i === id) { window.__brenvoReply = prev; resolve(r); } else if (prev) prev(i, r); };
    const p = window.webkit.messageHandlers.brenvo.postMessage({ id, method, args });
    if (p && typeof p.then === 'function') p.then(resolve, (e) => resolve({ error: String(e && e.message || e) }));
  }).then((r) => (typeof r === 'string' ? JSON.parse(r) : r));
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
JS
  echo "$1"
}
run_js() {
  local js
  js=$(page_script "$1" | python3 -c 'import json,sys; print(json.dumps({"script": sys.stdin.read(), "args": []}))')
  wd -d "$js" "http://127.0.0.1:$port/session/$sid/execute/async"
}
connect=$(run_js '(async () => {
  await call("GetOTPCode", ["anna@example.com", "mobile_request", ""]);
  const user = await call("CheckOTPCode", ["anna@example.com", "1234"]);
  const m = JSON.stringify(user).match(/"public_request_id":"([^"]+)"/);
  const c = await call("ConnectAWG", [m ? m[1] : "", "brenvoapp", ""]);
  let s = {};
  for (let i = 0; i < 100; i++) { s = await call("GetAWGStatus", []); if (s.result === "connected") break; await sleep(200); }
  done("connect=" + (c.error || "ok") + " status=" + s.result);
})()')
echo "page: $connect"
check "$(echo "$connect" | grep -q 'connect=ok status=connected' && echo ok)" "ConnectAWG from the page: connected"
tun=$(ip -n "$a" -o link show type tun | awk -F': ' '{print $2}')
check "$([ -n "$tun" ] && ip netns exec "$a" ping -c 3 -i 0.2 -W 2 -I "$tun" 10.201.0.2 >/dev/null && echo ok)" "ping through the tunnel ($tun)"
helper=$(pgrep -P "$pid" -f brenvo-tunnel-helper | head -1)
check "$([ -n "$helper" ] && grep -q '^CapEff:.0000000000003000' /proc/$helper/status && echo ok)" "the helper (pid $helper) holds only cap_net_admin,cap_net_raw"
disconnect=$(run_js '(async () => { const d = await call("DisconnectAWG", []); const s = await call("GetAWGStatus", []); done("disconnect=" + (d.error || "ok") + " status=" + s.result); })()')
echo "page: $disconnect"
check "$(echo "$disconnect" | grep -q 'disconnect=ok status=disconnected' && echo ok)" "DisconnectAWG from the page: disconnected"
check "$([ "$(ip -n "$a" -4 route show table all | grep -v ' table local')" = "$routes_before" ] && [ -z "$(ip -n "$a" -o link show type tun)" ] && echo ok)" \
  "routes as before, no TUN left"
wd -X DELETE "http://127.0.0.1:$port/session/$sid" >/dev/null
[ "$fails" = 0 ] && echo "ALL PASSED" || echo "$fails FAILED"
exit $((fails > 0))
