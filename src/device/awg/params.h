// The AmneziaWG parameters of a device: junk datagrams and special packets before handshake
// initiations, random padding in front of each message type, and configurable message-type
// header values. With every parameter at its default the device speaks plain WireGuard.
//
// What goes on the wire:
// - Before each handshake initiation, one batch: the special packets i1..i5 in order (see itime),
//   then the controlled junk packets j1..j3 in order, then jc datagrams of random bytes with sizes
//   uniform in [jmin, jmax], then the initiation itself.
// - Every initiation, response, cookie reply and transport message is sent as s1, s2, s3 or s4
//   random bytes followed by the message, whose first four bytes (the type field) hold a value
//   drawn for that datagram from h1, h2, h3 or h4. MACs and the Noise transcript cover the message
//   with its header value and without the padding.
// - A receiver tells the message type by the datagram's size with the padding (exact for the three
//   handshake messages, at least the minimum for transport) and by the header value found behind
//   the padding; it strips the padding before anything else looks at the message.
//
// i1..i5 and j1..j3 are tag templates: <b 0xHEX> literal bytes, <r N> N random bytes, <rc N> N
// random ASCII letters, <rd N> N random decimal digits, <t> the Unix time in seconds as a 32-bit
// big-endian number; blanks may separate tags; at most 1024 bytes per packet.
// itime (seconds): 0 sends the special packets before every initiation; N > 0 sends them before
// an initiation only when N seconds have passed since they last went to that peer, so a retrying
// or rekeying peer does not repeat its signature every few seconds. The j packets and the random
// junk go before every initiation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace device::awg {

enum class MsgType : uint8_t { kInitiation = 0, kResponse = 1, kCookieReply = 2, kTransport = 3 };

inline constexpr size_t kMaxTemplateBytes = 1024;
inline constexpr uint16_t kMaxJunkCount = 128;
inline constexpr uint16_t kMaxJunkSize = 1280;
// Largest padding per message type: the padded message of each type's minimum size stays within
// 1280 bytes.
inline constexpr std::array<uint16_t, 4> kMaxPadding = {1280 - 148, 1280 - 92, 1280 - 64, 1280 - 32};

// A message-type header value or an inclusive range of them.
struct HeaderRange {
  uint32_t min = 0;
  uint32_t max = 0;
  bool Contains(uint32_t v) const { return v >= min && v <= max; }
  bool Overlaps(const HeaderRange& o) const { return min <= o.max && o.min <= max; }
  bool operator==(const HeaderRange&) const = default;
  // "N" or "MIN-MAX".
  std::string ToString() const;
  // A decimal 32-bit number, or two joined by "-" with the first not above the second.
  static base::Result<HeaderRange> Parse(std::string_view text);
};

// A compiled tag template (i1..i5, j1..j3).
class Template {
 public:
  // Trims blanks at both ends; an empty text is the empty template (nothing is sent).
  static base::Result<Template> Parse(std::string_view text);
  bool empty() const { return ops_.empty(); }
  const std::string& text() const { return text_; }
  // Bytes every generated packet has.
  size_t size() const { return size_; }
  // Replaces `out` with one packet; `unix_time` fills the <t> tags.
  void Generate(std::vector<uint8_t>& out, uint32_t unix_time) const;

 private:
  enum class Op : uint8_t { kBytes, kRandom, kLetters, kDigits, kTimestamp };
  struct Step {
    Op op;
    size_t n = 0;             // random, letters, digits: count
    std::vector<uint8_t> bytes;  // literal bytes
  };
  std::string text_;
  std::vector<Step> ops_;
  size_t size_ = 0;
};

struct Params {
  uint16_t jc = 0, jmin = 0, jmax = 0;
  std::array<uint16_t, 4> s{};  // padding, by MsgType
  std::array<HeaderRange, 4> h{{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};
  std::array<Template, 5> i;
  std::array<Template, 3> j;
  uint32_t itime = 0;

  // True when every parameter is at its default: the device is plain WireGuard.
  bool Plain() const;
  // The checks that involve more than one parameter: jmin not above jmax, the three handshake
  // messages of different sizes once padded, header ranges pairwise disjoint.
  base::Result<void> Validate() const;

  size_t Padding(MsgType t) const { return s[static_cast<size_t>(t)]; }
  const HeaderRange& Header(MsgType t) const { return h[static_cast<size_t>(t)]; }
  // A header value drawn uniformly from the type's range.
  uint32_t DrawHeader(MsgType t) const;
};

// UAPI: true for the keys of these parameters.
bool IsUapiKey(std::string_view key);
// Applies one "key=value" line to `p` (range checks of the value alone). The error names the key
// and the reason; callers answer it as EINVAL.
base::Result<void> SetUapi(Params& p, std::string_view key, std::string_view value);
// Appends the parameters that differ from their defaults, in the order jc, jmin, jmax, s1..s4,
// h1..h4, i1..i5, j1..j3, itime.
void AppendUapi(const Params& p, std::string& out);

// The type of a received datagram (already unwrapped from any outer layer) and the padding in
// front of its message. Handshake types need their exact padded size and their header behind the
// padding; transport needs at least the padded minimum size and its header.
struct Classified {
  MsgType type;
  size_t padding;
};
std::optional<Classified> Classify(const Params& p, const uint8_t* d, size_t len);
// True when the datagram would also pass as a transport message (for datagrams that match a
// handshake type as well, which random padding or ciphertext can make happen).
bool LooksLikeTransport(const Params& p, const uint8_t* d, size_t len);

// The datagrams that go before an initiation, in order: special packets (when `with_specials`),
// j packets, then jc random junk datagrams. `out` is replaced.
void Preamble(const Params& p, bool with_specials, uint32_t unix_time, std::vector<std::vector<uint8_t>>& out);
// Writes a drawn header value into `msg` (its type field).
void StampHeader(const Params& p, MsgType t, uint8_t* msg);
// `out` = the type's padding (random bytes) followed by `msg`.
void Pad(const Params& p, MsgType t, std::span<const uint8_t> msg, std::vector<uint8_t>& out);

// Fast random bytes for padding, junk and header draws (the obfuscation layer's per-thread
// generator).
void RandomFill(uint8_t* p, size_t n);

}  // namespace device::awg
