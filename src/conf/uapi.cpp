/*
 * Turns a parsed tunnel configuration into the device's key=value text in a fixed order: interface
 * settings first, then, when there are peers, replace_peers and one block per peer starting with
 * its public_key. Endpoint host names are resolved one peer at a time, and the first resolution
 * failure discards the partial text and becomes the result.
 */
#include "conf/uapi.h"

#include "base/format.h"

namespace conf {

base::Result<std::string> ToUapi(const Config& c, const ResolverEnv& resolver) {
  const Interface& in = c.Interface;
  std::string out;
  auto line = [&out](std::string_view key, const std::string& value) {
    out.append(key);
    out += '=';
    out += value;
    out += '\n';
  };
  // Zero means unset here: a value of 0 writes no line at all.
  auto number = [&line](std::string_view key, uint64_t v) {
    if (v != 0) line(key, std::to_string(v));
  };
  auto text = [&line](std::string_view key, const std::string& v) {
    if (!v.empty()) line(key, v);
  };

  line("private_key", KeyToHex(in.PrivateKey));
  number("listen_port", in.ListenPort);
  if (!IsZero(in.ObfsPsk)) line("obfs_psk", KeyToHex(in.ObfsPsk));
  number("jc", in.JunkPacketCount);
  number("jmin", in.JunkPacketMinSize);
  number("jmax", in.JunkPacketMaxSize);
  number("s1", in.InitPacketJunkSize);
  number("s2", in.ResponsePacketJunkSize);
  number("s3", in.CookieReplyPacketJunkSize);
  number("s4", in.TransportPacketJunkSize);
  text("h1", in.InitPacketMagicHeader);
  text("h2", in.ResponsePacketMagicHeader);
  text("h3", in.UnderloadPacketMagicHeader);
  text("h4", in.TransportPacketMagicHeader);
  // Each entry's key and value are written as stored, with no check for empty values.
  for (const auto& [k, v] : in.IPackets) line(k, v);
  for (const auto& [k, v] : in.JPackets) line(k, v);
  number("itime", in.ITime);

  if (!c.Peers.empty()) line("replace_peers", "true");
  for (const Peer& p : c.Peers) {
    line("public_key", KeyToHex(p.PublicKey));
    if (!IsZero(p.PresharedKey)) line("preshared_key", KeyToHex(p.PresharedKey));
    if (!p.Endpoint.IsEmpty()) {
      auto addr = ResolveHost(p.Endpoint.Host, resolver);
      if (!addr) return addr.error();
      // An address containing a colon is IPv6 and gets brackets: "fe80::1%3" with port 51820
      // becomes "[fe80::1%3]:51820".
      const char* form = addr->find(':') == std::string::npos ? "%s:%d" : "[%s]:%d";
      line("endpoint", base::Format(form, *addr, p.Endpoint.Port));
    }
    // Unlike the interface numbers, the keepalive line is written even when it is 0.
    line("persistent_keepalive_interval", std::to_string(p.PersistentKeepalive));
    if (!p.AllowedIPs.empty()) {
      line("replace_allowed_ips", "true");
      for (const auto& a : p.AllowedIPs) line("allowed_ip", a.String());
    }
  }
  return out;
}

}  // namespace conf
