/*
 * Builds the reply to one DNS query in wire format by copying the query's header and question and
 * rewriting the header fields. Names are read label by label into lower-case dotted text and
 * looked up in the map. Only a known name whose address parses as IPv4, asked for with type A and
 * class IN, gets an answer record.
 */
#include "dns_answer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdint>

namespace demo {

std::string DnsAnswer(std::string_view q, const DnsNames& names) {
  if (q.size() < 12) return "";
  auto u16 = [&](size_t at) { return static_cast<uint16_t>((static_cast<uint8_t>(q[at]) << 8) | static_cast<uint8_t>(q[at + 1])); };
  const uint16_t flags = u16(2);
  if ((flags & 0x8000) || ((flags >> 11) & 0xF) != 0 || u16(4) != 1) return "";  // a reply, another opcode, not one question
  std::string name;
  size_t at = 12;
  for (;;) {
    if (at >= q.size()) return "";
    size_t len = static_cast<uint8_t>(q[at++]);
    if (len == 0) break;
    if (len > 63 || at + len > q.size() || name.size() + len > 253) return "";  // compression pointers too
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + i])));
    at += len;
  }
  if (at + 4 > q.size()) return "";
  const uint16_t qtype = u16(at), qclass = u16(at + 2);
  at += 4;

  auto it = names.find(name);
  in_addr address{};
  const bool known = it != names.end() && ::inet_pton(AF_INET, it->second.c_str(), &address) == 1;
  const bool answer = known && qtype == 1 && qclass == 1;

  std::string out(q.substr(0, at));  // header and question; anything after them is not answered
  // Sets the response bit, copies the query's recursion-desired bit, sets recursion-available, and
  // uses rcode 3 (NXDOMAIN) for unknown names; a known name asked for another type keeps rcode 0
  // and gets no answer.
  const uint16_t rflags = 0x8000 | (flags & 0x0100) | 0x0080 | (known ? 0 : 3);
  out[2] = static_cast<char>(rflags >> 8);
  out[3] = static_cast<char>(rflags & 0xFF);
  out[6] = 0;
  out[7] = answer ? 1 : 0;
  // The authority and additional counts are cleared because everything after the question was cut
  // off.
  for (int i = 8; i < 12; ++i) out[i] = 0;
  if (answer) {
    const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};  // the question's name, A, IN, 60 s, 4 bytes
    out.append(reinterpret_cast<const char*>(rr), sizeof rr);
    out.append(reinterpret_cast<const char*>(&address.s_addr), 4);
  }
  return out;
}

}  // namespace demo
