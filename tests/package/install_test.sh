#!/usr/bin/env bash
# install_test.sh DEB DEMO-SERVICE BED-SCRIPT WORK-DIR
#
# The Debian package on a clean Debian 12 (a minimal root made with debootstrap from Debian's
# archive, with the archive's suites the build machine uses), as root:
#   - apt installs it with its dependencies; with a setcap that fails the installation fails, and
#     completes once setcap works; the helper then holds its capabilities (getcap), root:brenvo-tunnel
#     0750, or as an administrator's dpkg-statoverride says; every library of the program and the
#     helper resolves (ldd);
#   - an ordinary user (made here, with a home, in the group) starts the packaged program headless
#     with a bridge in a network namespace: it answers GetAppVersion, installs itself into the
#     user's folder and the installed copy takes over; that copy signs in and connects through the
#     packaged helper to a wireguard-go peer in the bed's other namespace (pings pass through the
#     tunnel), and disconnects;
#   - later starts of the packaged program run the installed copy when it is as new, and install
#     over it when it is older;
#   - purge leaves none of the package's files and no state, removes the group the package made when
#     it is empty, and keeps it while it has members.
# Prints the time of each phase. The debootstrapped root is kept as WORK-DIR/base.tar for a later run
# in the same build tree; a fresh tree (CI) always runs debootstrap.
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (debootstrap, chroot, network namespaces)"
command -v debootstrap >/dev/null || skip "needs debootstrap (apt-get install debootstrap)"
command -v wireguard-go >/dev/null || skip "needs wireguard-go"

deb=$(realpath "$1")
service=$(realpath "$2")
bed=$(realpath "$3")
work=$4
name=pk$(printf '%04d' $((RANDOM % 10000)))  # the bed: namespaces NAMEa (the program) and NAMEb (service, peer)
root=$work/root-$name
user=anna
token=package-test-token
port=18765
started=$(date +%s)
phase_start=$started

phase() {
  local now
  now=$(date +%s)
  echo "[package] $1: $((now - phase_start)) s"
  phase_start=$now
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
in_root() { chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"; }

# Mounts are private to this test (they vanish with it); the namespaces and the root are removed.
if [ "${BRENVO_PACKAGE_TEST_UNSHARED:-}" != 1 ]; then
  exec unshare --mount --propagation private env BRENVO_PACKAGE_TEST_UNSHARED=1 bash "$0" "$@"
fi
cleanup() {
  local pid
  set +e
  for pid in $(ip netns pids "${name}a" 2>/dev/null) $(ip netns pids "${name}b" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  "$bed" down "$name" >/dev/null 2>&1
  for m in dev/pts dev proc; do umount -l "$root/$m" 2>/dev/null; done
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$work"

# --- A clean Debian 12 root ---------------------------------------------------------------------
# The archive's address and suites as the build machine has them (the package's dependencies are
# computed against its libraries, security updates included).
sources=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
mirror=${BRENVO_DEBIAN_MIRROR:-$(grep -oE 'https?://[^ ]+/debian/?( |$)' <<<"$sources" | head -1 | tr -d ' ')}
security=${BRENVO_DEBIAN_SECURITY_MIRROR:-$(grep -oE 'https?://[^ ]+/debian-security/?( |$)' <<<"$sources" | head -1 | tr -d ' ')}
mirror=${mirror:-http://deb.debian.org/debian}
security=${security:-http://deb.debian.org/debian-security}
if [ -f "$work/base.tar" ]; then
  mkdir -p "$root" && tar -xf "$work/base.tar" -C "$root"
  phase "root from the earlier debootstrap ($work/base.tar)"
else
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; fail "debootstrap from $mirror"; }
  phase "debootstrap --variant=minbase bookworm from $mirror"
  tar -cf "$work/base.tar.new" -C "$root" . && mv "$work/base.tar.new" "$work/base.tar"
fi
printf 'deb %s bookworm main\ndeb %s bookworm-updates main\ndeb %s bookworm-security main\n' "$mirror" "$mirror" "$security" \
  >"$root/etc/apt/sources.list"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# A throwaway root: dpkg need not wait for each file to reach the disk.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"
mount -t proc proc "$root/proc"
# /dev as a desktop's udev makes it: the TUN device open to everyone.
mount -t tmpfs -o mode=0755 dev "$root/dev"
mkdir -p "$root/dev/net" "$root/dev/pts"
mknod -m 0666 "$root/dev/null" c 1 3
mknod -m 0666 "$root/dev/zero" c 1 5
mknod -m 0666 "$root/dev/random" c 1 8
mknod -m 0666 "$root/dev/urandom" c 1 9
mknod -m 0666 "$root/dev/tty" c 5 0
mknod -m 0666 "$root/dev/net/tun" c 10 200
ln -s /proc/self/fd "$root/dev/fd"
in_root apt-get update -q >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; fail "apt-get update"; }
phase "apt-get update"

# --- Install; a reinstallation whose setcap fails fails, and completes once setcap works ---------
cp "$deb" "$root/tmp/brenvo.deb"
in_root apt-get install -y -q --no-install-recommends /tmp/brenvo.deb >"$work/install.log" 2>&1 ||
  { tail -30 "$work/install.log"; fail "apt-get install of the package"; }
[ "$(in_root dpkg-query -W -f='${Status}' brenvo)" = "install ok installed" ] || fail "the package is not installed"
phase "apt-get install of the package and its $(grep -c '^Unpacking' "$work/install.log") packages"
# Test double for a file system that cannot hold capabilities (none can be mounted under /usr
# here): setcap diverted to one that fails.
in_root dpkg-divert --quiet --local --rename --divert /usr/sbin/setcap.real --add /usr/sbin/setcap
printf '#!/bin/sh\necho "setcap test double: Operation not supported" >&2\nexit 1\n' >"$root/usr/sbin/setcap"
chmod 0755 "$root/usr/sbin/setcap"
if in_root dpkg -i /tmp/brenvo.deb >"$work/reinstall.log" 2>&1; then
  fail "the installation succeeded although setcap failed"
fi
grep -q "brenvo: setcap failed: /usr/libexec/brenvo/brenvo-tunnel-helper cannot hold" "$work/reinstall.log" ||
  { tail -30 "$work/reinstall.log"; fail "the failed installation did not say why"; }
[ "$(in_root dpkg-query -W -f='${Status}' brenvo)" = "install ok half-configured" ] ||
  fail "after a failed setcap the package is $(in_root dpkg-query -W -f='${Status}' brenvo)"
rm "$root/usr/sbin/setcap"
in_root dpkg-divert --quiet --local --rename --remove /usr/sbin/setcap
in_root dpkg --configure -a >>"$work/reinstall.log" 2>&1 || { tail -30 "$work/reinstall.log"; fail "dpkg --configure -a"; }
[ "$(in_root dpkg-query -W -f='${Status}' brenvo)" = "install ok installed" ] || fail "the package is not installed"
phase "a reinstallation with a failing setcap fails, and completes with setcap back"

helper=/usr/libexec/brenvo/brenvo-tunnel-helper
program=/usr/lib/brenvo/brenvoapp
caps=$(in_root getcap "$helper")
echo "[package] getcap: $caps"
case "$caps" in *"cap_net_admin,cap_net_raw=ep"*) ;; *) fail "the helper's capabilities: '$caps'" ;; esac
[ "$(in_root stat -c '%U:%G %a' "$helper")" = "root:brenvo-tunnel 750" ] || fail "the helper is $(in_root stat -c '%U:%G %a' "$helper")"
for f in "$program" "$helper"; do
  libs=$(in_root ldd "$f") || fail "ldd $f"
  if grep -q "not found" <<<"$libs"; then
    grep "not found" <<<"$libs"
    fail "libraries of $f do not resolve"
  fi
  echo "[package] ldd $f: $(grep -c '=>' <<<"$libs") libraries, all found"
done
[ "$(readlink -f "$root/usr/bin/brenvo")" = "$root$program" ] || fail "/usr/bin/brenvo does not start $program"

# An administrator's dpkg-statoverride decides owner, group and mode; the package then gives the
# capabilities back (README.Debian's steps), and without it the default returns.
in_root dpkg-statoverride --update --add root root 0755 "$helper"
in_root dpkg-reconfigure brenvo >>"$work/install.log" 2>&1 || fail "dpkg-reconfigure with a statoverride"
[ "$(in_root stat -c '%U:%G %a' "$helper")" = "root:root 755" ] || fail "the statoverride was not honoured: $(in_root stat -c '%U:%G %a' "$helper")"
case "$(in_root getcap "$helper")" in *"cap_net_admin,cap_net_raw=ep"*) ;; *) fail "no capabilities after the statoverride" ;; esac
in_root dpkg-statoverride --remove "$helper"
in_root dpkg-reconfigure brenvo >>"$work/install.log" 2>&1 || fail "dpkg-reconfigure without the statoverride"
[ "$(in_root stat -c '%U:%G %a' "$helper")" = "root:brenvo-tunnel 750" ] || fail "the default did not return: $(in_root stat -c '%U:%G %a' "$helper")"
case "$(in_root getcap "$helper")" in *"cap_net_admin,cap_net_raw=ep"*) ;; *) fail "no capabilities after the statoverride went" ;; esac
phase "a dpkg-statoverride is honoured, and the default comes back without it"

# --- The ordinary user's start, install, connect ------------------------------------------------
in_root useradd -m -s /bin/bash "$user"
in_root usermod -aG brenvo-tunnel "$user"
uid=$(in_root id -u "$user")
home=/home/$user
installed=$home/.local/share/brenvoapp/brenvoapp

"$bed" up "$name"
ip -n "${name}a" route add default via 10.200.0.2 metric 200
state=$(mktemp -d "$work/state.XXXXXX")
# The peer: wireguard-go in the server namespace, tunnel address 10.201.0.2.
"$bed" start "$name" b wggo "${name}wb" >/dev/null
(umask 077 && wg genkey >"$state/client.key" && wg genkey >"$state/peer.key")
wg pubkey <"$state/client.key" >"$state/client.pub"
wg pubkey <"$state/peer.key" >"$state/peer.pub"
ip netns exec "${name}b" wg set "${name}wb" private-key "$state/peer.key" listen-port 51002 \
  peer "$(cat "$state/client.pub")" allowed-ips 10.201.0.1/32
ip -n "${name}b" addr add 10.201.0.2/24 dev "${name}wb"
ip -n "${name}b" link set "${name}wb" up
printf '[Interface]\nPrivateKey = %s\nAddress = 10.201.0.1/24\n\n[Peer]\nPublicKey = %s\nAllowedIPs = 10.201.0.0/24\nEndpoint = 10.200.0.2:51002\n' \
  "$(cat "$state/client.key")" "$(cat "$state/peer.pub")" >"$state/tunnel.conf"
# The service stand-in in the server namespace, reached over the veth.
ip netns exec "${name}b" "$service" --listen 10.200.0.2:18080 --awg-config "$state/tunnel.conf" --otp-code 1234 \
  >"$state/service.log" 2>&1 &
for _ in $(seq 100); do grep -q 'listening on' "$state/service.log" && break; sleep 0.1; done
grep -q 'listening on' "$state/service.log" || fail "the service stand-in did not start"

# The packaged program as the user, headless, in the client namespace.
start_program() {
  ip netns exec "${name}a" chroot --userspec="$uid:$uid" --groups="$(in_root id -G "$user" | tr ' ' ',')" "$root" \
    env -i HOME="$home" USER="$user" PATH=/usr/bin:/bin LANG=C.UTF-8 BRENVO_BRIDGE_TOKEN="$token" \
    BRENVO_MIRRORS= BRENVO_ROUTE_SOURCES= AWG_CONFIG_URL=http://10.200.0.2:18080/brenvoapp/desktop/config.json \
    /usr/bin/brenvo --headless --bridge-listen "127.0.0.1:$port" >>"$state/program.out" 2>&1 &
  echo $!
}
# A bound operation through the loopback bridge; prints the answer's JSON.
call() {
  ip netns exec "${name}a" python3 - "$port" "$token" "$1" "${2:-[]}" <<'EOF'
import json, sys, urllib.request
port, token, method, args = sys.argv[1:]
req = urllib.request.Request(f"http://127.0.0.1:{port}/call", data=json.dumps({"method": method, "args": json.loads(args)}).encode(),
                             headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
try:
    print(urllib.request.urlopen(req, timeout=60).read().decode())
except Exception as e:
    print(f"no answer: {e}")
EOF
}
wait_for() {  # DESCRIPTION SECONDS COMMAND...
  local what=$1 limit=$2
  shift 2
  for _ in $(seq $((limit * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  fail "$what (within $limit s)"
}
answers() { [ "$(call "$1")" = "$2" ]; }
# The process running the executable PATH (as the chroot shows it), if any.
running() {
  local pid
  for pid in $(ip netns pids "${name}a"); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$root$1" ] && { echo "$pid"; return 0; }
  done
  return 1
}
stop_program() {
  local pid
  for pid in $(ip netns pids "${name}a"); do kill "$pid" 2>/dev/null || true; done
  wait_for "the program to end" 20 sh -c "[ -z \"\$(ip netns pids ${name}a)\" ]"
}
version_of() { python3 - "$root$1" <<'EOF'
import re, sys
data = open(sys.argv[1], "rb").read()
m = re.search(rb"\x07\0\0\0\x09\0\0\0\x01\0\0\0Brenvo\0\0([0-9.]{8})\0", data)
print(m.group(1).decode() if m else "none")
EOF
}
set_version() { python3 - "$root$1" "$2" <<'EOF'
import sys
path, version = sys.argv[1], sys.argv[2].encode()
data = open(path, "rb").read()
head = b"\x07\0\0\0\x09\0\0\0\x01\0\0\0Brenvo\0\0"
at = data.index(head) + len(head)
open(path, "wb").write(data[:at] + version + data[at + len(version):])
EOF
}
log_text() { cat "$root$home"/.local/state/brenvoapp/*.log "$root$home"/.local/share/brenvoapp/logs/*.log 2>/dev/null || true; }

start_program >/dev/null
wait_for "the packaged program to answer GetAppVersion" 30 answers GetAppVersion '{"result":"1.1.0.75"}'
echo "[package] GetAppVersion of the packaged program: $(call GetAppVersion)"
running "$program" >/dev/null || fail "the packaged program is not what runs"
[ "$(call StartInstallIfNeeded)" = '{"result":true}' ] || fail "the packaged program's first start does not install itself"
wait_for "the installed copy to run" 30 running "$installed"
wait_for "the installed copy to answer" 30 answers StartInstallIfNeeded '{"result":false}'
[ "$(in_root stat -c %U "$installed")" = "$user" ] || fail "the installed copy does not belong to the user"
phase "first start as $user: GetAppVersion, self-install, the installed copy runs"

# Sign-in and connect through the packaged helper.
call GetOTPCode '["anna@example.com","mobile_request",""]' >/dev/null
id=$(call CheckOTPCode '["anna@example.com","1234"]' | grep -oE '"public_request_id":"[^"]+"' | cut -d'"' -f4)
[ -n "$id" ] || fail "sign-in"
[ "$(call ConnectAWG "[\"$id\",\"brenvoapp\",\"\"]")" = '{"result":null}' ] || fail "ConnectAWG: $(call ConnectAWG "[\"$id\",\"brenvoapp\",\"\"]")"
wait_for "the tunnel to be connected" 30 answers GetAWGStatus '{"result":"connected"}'
helper_pid=$(running "$helper") || fail "no packaged helper runs"
echo "[package] $user's installed copy (pid $(running "$installed"), uid $(stat -c %u /proc/"$(running "$installed")")) connected through $helper (pid $helper_pid, $(grep CapEff /proc/"$helper_pid"/status | tr -s '\t ' ' '))"
tun=$(ip -n "${name}a" -o link show type tun | awk -F': ' '{print $2}' | cut -d@ -f1 | head -1)
[ -n "$tun" ] || fail "no TUN interface in the client namespace"
ip netns exec "${name}a" ping -c 3 -i 0.2 -W 2 -I "$tun" 10.201.0.2 >"$state/ping.out" || { cat "$state/ping.out"; fail "pings through the tunnel"; }
echo "[package] through $tun: $(grep -E 'packets transmitted' "$state/ping.out")"
[ "$(call DisconnectAWG)" = '{"result":null}' ] || fail "DisconnectAWG"
wait_for "the TUN interface to go" 10 sh -c "[ -z \"\$(ip -n ${name}a -o link show type tun)\" ]"
phase "$user connects through the packaged helper and disconnects"

# Later starts of the packaged program: the installed copy runs when it is as new or newer.
stop_program
pid=$(start_program)
wait_for "the packaged program to hand over to the installed copy" 30 answers StartInstallIfNeeded '{"result":false}'
[ "$(readlink "/proc/$pid/exe")" = "$root$installed" ] || fail "process $pid runs $(readlink "/proc/$pid/exe"), not the installed copy"
grep -q "packaged copy $program: starting the installed copy $installed" "$state/program.out" <(log_text) ||
  echo "[package] (the hand-over's log line was not found in the program's output or logs)"
stop_program
set_version "$installed" 1.1.0.99
pid=$(start_program)
wait_for "a newer installed copy to run" 30 answers StartInstallIfNeeded '{"result":false}'
[ "$(readlink "/proc/$pid/exe")" = "$root$installed" ] || fail "a newer installed copy was not started"
[ "$(version_of "$installed")" = 1.1.0.99 ] || fail "the newer installed copy was changed"
stop_program
set_version "$installed" 1.1.0.70
start_program >/dev/null
wait_for "the packaged program to answer" 30 answers GetAppVersion '{"result":"1.1.0.75"}'
running "$program" >/dev/null || fail "with an older installed copy the packaged program should run"
[ "$(call StartInstallIfNeeded)" = '{"result":true}' ] || fail "an older installed copy is not replaced"
wait_for "the replaced copy to run" 30 running "$installed"
[ "$(version_of "$installed")" = 1.1.0.75 ] || fail "the installed copy was not replaced: $(version_of "$installed")"
stop_program
phase "later starts: the same and a newer installed copy run, an older one is replaced"

# --- Purge --------------------------------------------------------------------------------------
owned=$(in_root dpkg -L brenvo)
in_root gpasswd -d "$user" brenvo-tunnel >/dev/null
in_root apt-get purge -y -q brenvo >"$work/purge.log" 2>&1 || { tail -20 "$work/purge.log"; fail "purge"; }
while IFS= read -r f; do
  [ -z "$f" ] || [ "$f" = /. ] && continue
  if [ -e "$root$f" ] || [ -L "$root$f" ]; then
    # Shared folders (/usr/bin, the icon theme's folders) stay, holding other packages' files.
    [ -d "$root$f" ] && [ -n "$(in_root dpkg -S "$f" 2>/dev/null)" ] && continue
    fail "$f is still there after purge"
  fi
done <<<"$owned"
for d in /var/lib/brenvo /var/lib/amneziawg /usr/lib/brenvo /usr/libexec/brenvo /usr/share/doc/brenvo; do
  [ ! -e "$root$d" ] || fail "$d is still there after purge"
done
! in_root getent group brenvo-tunnel >/dev/null || fail "the group the package made is still there after purge"
[ -x "$root$installed" ] || fail "purge touched the user's own copy"
# Again, with a member in the group: the group stays.
in_root dpkg -i /tmp/brenvo.deb >>"$work/purge.log" 2>&1 || fail "reinstall"
in_root usermod -aG brenvo-tunnel "$user"
in_root apt-get purge -y -q brenvo >>"$work/purge.log" 2>&1 || fail "second purge"
in_root getent group brenvo-tunnel >/dev/null || fail "purge removed a group that has members"
grep -q "the group brenvo-tunnel still has members; it stays" "$work/purge.log" || fail "purge did not say why the group stays"
phase "purge: no files left, the group removed when empty and kept with a member"

echo "[package] the whole test: $(($(date +%s) - started)) s"
