/*
 * Reads and writes DNS messages in wire format and answers the queries hijacked from the adapter.
 * Handle takes the first question: in fake-ip mode an A query gets a pool address from FakeFor and
 * an AAAA query gets an empty answer. Any other query goes to Forward, which tries the nameservers
 * in order. Addresses in a forwarded A or AAAA answer are remembered against the asked name in
 * domain_by_ip_, which DomainOf reads back. Lookup builds its own A query for direct connections
 * to fake addresses. The two maps and the pool counter are shared under mu_.
 */
#include "vless/core/dns.h"

#include <poll.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "base/strings.h"
#include "vless/core/packet.h"

namespace vless::core {

using packet::Load16;
using packet::Store16;

namespace {

constexpr uint16_t kTypeA = 1, kTypeAAAA = 28;
// Once domain_by_ip_ holds more than this, it is emptied whole before new answers are added, fake
// entries included.
constexpr size_t kMaxRemembered = 65536;

// Skips a (possibly compressed) name at `off`; answers the offset after it, or 0 when malformed.
size_t SkipName(std::span<const uint8_t> m, size_t off) {
  // The label cap bounds the walk. A compression pointer ends the name after its two bytes, and
  // its target is never followed.
  for (int labels = 0; labels < 128 && off < m.size(); ++labels) {
    uint8_t len = m[off];
    if (len == 0) return off + 1;
    if ((len & 0xc0) == 0xc0) return off + 2 <= m.size() ? off + 2 : 0;
    // The label prefixes 01 and 10 are reserved, so the name counts as malformed.
    if (len & 0xc0) return 0;
    off += 1 + len;
  }
  return 0;
}

}  // namespace

std::optional<DnsQuestion> ParseDnsQuestion(std::span<const uint8_t> m) {
  // The header is 12 bytes, and QDCOUNT at offset 4 must be nonzero.
  if (m.size() < 12 || Load16(&m[4]) == 0) return std::nullopt;
  DnsQuestion q;
  size_t off = 12;
  for (;;) {
    if (off >= m.size()) return std::nullopt;
    uint8_t len = m[off++];
    if (len == 0) break;
    // A compression pointer reads as a length above 63, so a compressed question name is refused.
    if (len > 63 || off + len > m.size() || q.name.size() + len > 253) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name.append(reinterpret_cast<const char*>(&m[off]), len);
    off += len;
  }
  // Type and class take 4 bytes; the class is not checked.
  if (off + 4 > m.size()) return std::nullopt;
  q.type = Load16(&m[off]);
  q.name = base::AsciiLower(q.name);
  q.end = off + 4;
  return q;
}

std::vector<base::IpAddr> ParseDnsAnswerAddresses(std::span<const uint8_t> m) {
  std::vector<base::IpAddr> out;
  if (m.size() < 12) return out;
  size_t qd = Load16(&m[4]), an = Load16(&m[6]);
  size_t off = 12;
  for (size_t i = 0; i < qd; ++i) {
    off = SkipName(m, off);
    if (off == 0 || off + 4 > m.size()) return out;
    off += 4;
  }
  for (size_t i = 0; i < an; ++i) {
    off = SkipName(m, off);
    // An RR header is 10 bytes (type, class, TTL, RDLENGTH), so RDLENGTH sits at off+8. On
    // truncation, the addresses found so far are returned.
    if (off == 0 || off + 10 > m.size()) return out;
    uint16_t type = Load16(&m[off]), rdlen = Load16(&m[off + 8]);
    off += 10;
    if (off + rdlen > m.size()) return out;
    if (type == kTypeA && rdlen == 4) out.push_back(base::IpAddr::V4(&m[off]));
    if (type == kTypeAAAA && rdlen == 16) out.push_back(base::IpAddr::V6(&m[off]));
    off += rdlen;
  }
  return out;
}

std::vector<uint8_t> BuildDnsAnswer(std::span<const uint8_t> query, const DnsQuestion& q, const std::vector<base::IpAddr>& addrs,
                                    uint32_t ttl) {
  // Keeps the header and only the first question. q.end must come from parsing this same query.
  std::vector<uint8_t> r(query.begin(), query.begin() + static_cast<ptrdiff_t>(q.end));
  // Sets QR and keeps RD; opcode and the other flag bits become zero.
  r[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x01));  // response, recursion desired as asked
  r[3] = 0x80;                                              // recursion available, no error
  Store16(&r[4], 1);
  Store16(&r[6], static_cast<uint16_t>(addrs.size()));
  Store16(&r[8], 0);
  Store16(&r[10], 0);
  for (const auto& a : addrs) {
    // Each record is 16 bytes. Pointer 0xc00c names the question at offset 12, then come type A,
    // class IN, TTL, RDLENGTH 4 and the first 4 address bytes.
    uint8_t rr[16] = {0xc0, 0x0c, 0, kTypeA, 0, 1};
    packet::Store32(rr + 6, ttl);
    Store16(rr + 10, 4);
    std::memcpy(rr + 12, a.bytes.data(), 4);
    r.insert(r.end(), rr, rr + sizeof rr);
  }
  return r;
}

Resolver::Resolver(const DnsConfig& config, SocketOptions sockets) : config_(config), sockets_(std::move(sockets)) {}

base::IpAddr Resolver::FakeFor(const std::string& domain) {
  std::lock_guard lock(mu_);
  if (auto it = fake_by_domain_.find(domain); it != fake_by_domain_.end()) return it->second;
  // Host numbers of the range, skipping the network address and the first host (the gateway).
  uint32_t base = packet::Load32(config_.fake_ip_range.addr.bytes.data());
  uint32_t size = config_.fake_ip_range.bits >= 31 ? 1 : (uint32_t{1} << (32 - config_.fake_ip_range.bits)) - 3;
  uint32_t host = 2 + (next_fake_++ % size);
  uint8_t b[4];
  packet::Store32(b, base + host);
  base::IpAddr ip = base::IpAddr::FromBytes(b, 4);
  // The domain that held the reused address loses it, so both maps keep pointing at each other.
  if (auto old = domain_by_ip_.find(ip); old != domain_by_ip_.end()) fake_by_domain_.erase(old->second);  // the pool wrapped
  fake_by_domain_[domain] = ip;
  domain_by_ip_[ip] = domain;
  return ip;
}

std::string Resolver::DomainOf(const base::IpAddr& ip) {
  std::lock_guard lock(mu_);
  auto it = domain_by_ip_.find(ip);
  return it == domain_by_ip_.end() ? std::string() : it->second;
}

std::optional<std::vector<uint8_t>> Resolver::Handle(std::span<const uint8_t> query) {
  auto q = ParseDnsQuestion(query);
  // A message with QR set is a response and gets no answer.
  if (!q || (query[2] & 0x80)) return std::nullopt;
  // TTL 1 makes clients ask again soon.
  if (config_.mode == DnsMode::kFakeIp && q->type == kTypeA && !q->name.empty())
    return BuildDnsAnswer(query, *q, {FakeFor(q->name)}, 1);
  // With fake addresses a name has only its IPv4 one: a real IPv6 answer would take the flow past
  // the domain rules.
  if (config_.mode == DnsMode::kFakeIp && q->type == kTypeAAAA && !q->name.empty()) return BuildDnsAnswer(query, *q, {}, 1);
  auto answer = Forward(query);
  if (answer && (q->type == kTypeA || q->type == kTypeAAAA)) {
    std::lock_guard lock(mu_);
    if (domain_by_ip_.size() > kMaxRemembered) domain_by_ip_.clear();
    for (const auto& ip : ParseDnsAnswerAddresses(*answer)) domain_by_ip_[ip] = q->name;
  }
  return answer;
}

std::vector<base::IpAddr> Resolver::Lookup(const std::string& domain) {
  // Fixed id 0x4242, flags with RD only, QDCOUNT 1.
  std::vector<uint8_t> q = {0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= domain.size()) {
    size_t dot = domain.find('.', start);
    if (dot == std::string::npos) dot = domain.size();
    // Labels over 63 bytes are cut, and empty labels are skipped. Example: "example.com." encodes
    // as 7 example 3 com.
    size_t len = std::min<size_t>(dot - start, 63);
    if (len > 0) {
      q.push_back(static_cast<uint8_t>(len));
      q.insert(q.end(), domain.begin() + static_cast<ptrdiff_t>(start), domain.begin() + static_cast<ptrdiff_t>(start + len));
    }
    start = dot + 1;
  }
  // Root label, then type A and class IN.
  q.insert(q.end(), {0, 0, kTypeA, 0, 1});
  auto answer = Forward(q);
  return answer ? ParseDnsAnswerAddresses(*answer) : std::vector<base::IpAddr>{};
}

std::optional<std::vector<uint8_t>> Resolver::Forward(std::span<const uint8_t> query) {
  for (const auto& server : config_.nameservers) {
    auto fd = OpenSocket(server.addr.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM, sockets_);
    if (!fd) continue;
    SockAddr sa = ToSockAddr(server.addr, server.port);
    std::vector<uint8_t> buf(65535);
    ssize_t n = -1;
    if (::sendto(*fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&sa.ss), sa.len) >= 0) {
      // At most 4 datagrams are read, each after up to 2 s. A reply counts only if its id bytes
      // match the query's.
      for (int tries = 0; tries < 4; ++tries) {  // skip stray datagrams whose id does not match
        pollfd p{*fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        n = ::recv(*fd, buf.data(), buf.size(), 0);
        if (n >= 12 && buf[0] == query[0] && buf[1] == query[1]) break;
        n = -1;
      }
    }
    ::close(*fd);
    // Anything shorter than a header counts as no reply, and the next server is tried.
    if (n >= 12) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }
  return std::nullopt;
}

}  // namespace vless::core
