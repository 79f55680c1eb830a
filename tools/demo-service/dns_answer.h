// The answer of the demo resolver to one DNS query message: A records for the demo names, an empty
// NOERROR answer for other types of those names, NXDOMAIN for every other name.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace demo {

// Lower-case name → IPv4 address text.
using DnsNames = std::map<std::string, std::string>;

// The reply message; empty when `query` is not one standard query with one question (such
// messages are dropped, as a resolver drops what it cannot parse).
std::string DnsAnswer(std::string_view query, const DnsNames& names);

}  // namespace demo
