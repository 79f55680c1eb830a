/*
 * Parses, checks, prints and applies AmneziaWG parameters. SetUapi fills a Params one UAPI key at
 * a time through ParseUintInto, HeaderRange::Parse and Template::Parse, Validate checks the rules
 * between keys, and AppendUapi writes back what differs from a default-constructed Params. On the
 * send side Preamble, StampHeader and Pad build the datagrams; on the receive side Classify reads
 * the type from the datagram's size and header value. Random bytes, header draws and junk sizes
 * all come through RandomFill.
 */
#include "device/awg/params.h"

#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "device/crypto.h"
#include "device/messages.h"
#include "device/obfuscation/obfuscation.h"

namespace device::awg {

namespace {

// Indexed by MsgType, so s[t] + kHandshakeSizes[t] is the padded size of handshake type t.
constexpr std::array<size_t, 3> kHandshakeSizes = {kMessageInitiationSize, kMessageResponseSize, kMessageCookieReplySize};
constexpr std::array<std::string_view, 4> kPaddingKeys = {"s1", "s2", "s3", "s4"};
constexpr std::array<std::string_view, 4> kHeaderKeys = {"h1", "h2", "h3", "h4"};
constexpr std::array<std::string_view, 5> kSpecialKeys = {"i1", "i2", "i3", "i4", "i5"};
constexpr std::array<std::string_view, 3> kJunkKeys = {"j1", "j2", "j3"};

// Decimal digits only, within the width of `out`.
template <class T>
bool ParseUintInto(std::string_view s, T& out) {
  // digits of an unsigned type is its bit width (16 for uint16_t, 32 for uint32_t), the bound
  // passed to ParseUint; out is written only on success.
  auto v = base::ParseUint(s, std::numeric_limits<T>::digits);
  if (!v) return false;
  out = static_cast<T>(*v);
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

template <size_t N>
int IndexOf(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (size_t i = 0; i < N; ++i)
    if (keys[i] == key) return static_cast<int>(i);
  return -1;
}

// Uniform in [0, n) for n >= 1 (a 64-bit draw reduced: the bias is below 2^-32).
uint64_t Below(uint64_t n) {
  uint64_t v;
  RandomFill(reinterpret_cast<uint8_t*>(&v), sizeof(v));
  return v % n;
}

// Fills with characters drawn uniformly from `alphabet` (rejection sampling on bytes).
void FillFrom(uint8_t* out, size_t n, std::string_view alphabet) {
  // The largest multiple of the alphabet size not above 256; bytes at or above it are discarded so
  // every character has equally many byte values: for the 52 letters the limit is 208 (four each),
  // for the 10 digits 250 (25 each).
  const unsigned limit = 256 - 256 % alphabet.size();
  uint8_t buf[64];
  size_t have = 0, pos = 0;
  for (size_t i = 0; i < n;) {
    if (pos == have) {
      have = sizeof(buf);
      pos = 0;
      RandomFill(buf, have);
    }
    uint8_t b = buf[pos++];
    if (b < limit) out[i++] = static_cast<uint8_t>(alphabet[b % alphabet.size()]);
  }
}

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";

}  // namespace

// Random bytes.

void RandomFill(uint8_t* p, size_t n) {
  // The obfuscation layer's per-thread generator; should the system's source fail it, the
  // cryptographic library's own (which aborts rather than answer without randomness).
  if (!obfuscation::CryptoRandom(p, n)) RandomBytes(std::span<uint8_t>(p, n));
}

// HeaderRange.

std::string HeaderRange::ToString() const {
  return min == max ? std::to_string(min) : std::to_string(min) + "-" + std::to_string(max);
}

base::Result<HeaderRange> HeaderRange::Parse(std::string_view text) {
  auto dash = text.find('-');
  HeaderRange r;
  if (dash == std::string_view::npos) {
    if (!ParseUintInto(text, r.min)) return base::Errorf("%q is not a 32-bit number or a range MIN-MAX", std::string(text));
    r.max = r.min;
    return r;
  }
  if (!ParseUintInto(text.substr(0, dash), r.min))
    return base::Errorf("range %q: the minimum is not a 32-bit number", std::string(text));
  if (!ParseUintInto(text.substr(dash + 1), r.max))
    return base::Errorf("range %q: the maximum is not a 32-bit number", std::string(text));
  if (r.min > r.max) return base::Errorf("range %q: the minimum is above the maximum", std::string(text));
  return r;
}

// Template.

base::Result<Template> Template::Parse(std::string_view text) {
  std::string_view s = Trim(text);
  Template t;
  // The trimmed text is kept so that AppendUapi prints the template back as given.
  t.text_ = std::string(s);
  size_t pos = 0;
  while (pos < s.size()) {
    if (IsBlank(s[pos])) {
      ++pos;
      continue;
    }
    if (s[pos] != '<') {
      // When no later "<" exists, next is npos and substr stops at the end of s, so the message
      // quotes the rest of the text.
      size_t next = s.find('<', pos);
      return base::Errorf("unexpected text %q outside a tag", std::string(Trim(s.substr(pos, next - pos))));
    }
    size_t close = s.find('>', pos);
    if (close == std::string_view::npos) return base::Errorf("unterminated tag %q", std::string(s.substr(pos)));
    // Kept with its brackets for error messages; inner is split at its first blank into name and
    // argument, so "<r 16>" gives name "r" and argument "16".
    std::string tag(s.substr(pos, close - pos + 1));
    std::string_view inner = Trim(s.substr(pos + 1, close - pos - 1));
    pos = close + 1;
    size_t blank = 0;
    while (blank < inner.size() && !IsBlank(inner[blank])) ++blank;
    std::string_view name = inner.substr(0, blank);
    std::string_view arg = Trim(inner.substr(blank));

    Step step{};
    if (name == "b") {
      // "0x" takes two characters, so an even total length means an even number of hex digits:
      // "0xdead" gives bytes de ad, while "0xabc" fails.
      if (arg.size() < 4 || arg[0] != '0' || (arg[1] != 'x' && arg[1] != 'X') || arg.size() % 2 != 0)
        return base::Errorf("tag %q needs 0x and an even number of hexadecimal digits", tag);
      step.op = Op::kBytes;
      for (size_t k = 2; k < arg.size(); k += 2) {
        int hi = base::HexDigitValue(arg[k]), lo = base::HexDigitValue(arg[k + 1]);
        if (hi < 0 || lo < 0) return base::Errorf("tag %q needs 0x and an even number of hexadecimal digits", tag);
        step.bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
      step.n = step.bytes.size();
    } else if (name == "r" || name == "rc" || name == "rd") {
      step.op = name == "r" ? Op::kRandom : name == "rc" ? Op::kLetters : Op::kDigits;
      if (!ParseUintInto(arg, step.n) || step.n < 1 || step.n > kMaxTemplateBytes)
        return base::Errorf("tag %q needs a count from 1 to %d", tag, kMaxTemplateBytes);
    } else if (name == "t") {
      if (!arg.empty()) return base::Errorf("tag %q takes no argument", tag);
      step.op = Op::kTimestamp;
      step.n = 4;
    } else {
      return base::Errorf("unknown tag %q", tag);
    }
    t.size_ += step.n;
    // The limit applies to the sum over all tags of one template, not to each tag alone.
    if (t.size_ > kMaxTemplateBytes) return base::Errorf("the packet would exceed %d bytes", kMaxTemplateBytes);
    t.ops_.push_back(std::move(step));
  }
  return t;
}

void Template::Generate(std::vector<uint8_t>& out, uint32_t unix_time) const {
  // Parse makes size_ the sum of every step's n, so the steps fill out exactly and p never passes
  // its end.
  out.resize(size_);
  uint8_t* p = out.data();
  for (const Step& step : ops_) {
    switch (step.op) {
      case Op::kBytes:
        std::memcpy(p, step.bytes.data(), step.n);
        break;
      case Op::kRandom:
        RandomFill(p, step.n);
        break;
      case Op::kLetters:
        FillFrom(p, step.n, kLetters);
        break;
      case Op::kDigits:
        FillFrom(p, step.n, kDigits);
        break;
      case Op::kTimestamp:
        // Big-endian: k = 0 takes the top byte, so 0x01020304 becomes 01 02 03 04.
        for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(unix_time >> (24 - 8 * k));
        break;
    }
    p += step.n;
  }
}

// Params.

bool Params::Plain() const {
  static const Params kDefaults;
  // jmin, jmax and itime are not compared: with jc zero and every template empty they put nothing
  // on the wire.
  if (jc != 0 || s != kDefaults.s || h != kDefaults.h) return false;
  for (const auto& t : i)
    if (!t.empty()) return false;
  for (const auto& t : j)
    if (!t.empty()) return false;
  return true;
}

base::Result<void> Params::Validate() const {
  if (jmin > jmax) return base::Errorf("jmin %d is above jmax %d", jmin, jmax);
  // A receiver tells handshake types apart by exact padded size, so equal sizes would be
  // ambiguous: s1 = 0 and s2 = 56 both give 148 bytes.
  for (size_t a = 0; a < kHandshakeSizes.size(); ++a)
    for (size_t b = a + 1; b < kHandshakeSizes.size(); ++b)
      if (s[a] + kHandshakeSizes[a] == s[b] + kHandshakeSizes[b])
        return base::Errorf("%s and %s give handshake messages of the same size (%d bytes)", kPaddingKeys[a], kPaddingKeys[b],
                            s[a] + kHandshakeSizes[a]);
  // All four ranges, transport included, take part, because Classify also goes by the header
  // value.
  for (size_t a = 0; a < h.size(); ++a)
    for (size_t b = a + 1; b < h.size(); ++b)
      if (h[a].Overlaps(h[b]))
        return base::Errorf("header ranges overlap: %s=%s and %s=%s", kHeaderKeys[a], h[a].ToString(), kHeaderKeys[b],
                            h[b].ToString());
  return {};
}

uint32_t Params::DrawHeader(MsgType t) const {
  const HeaderRange& r = Header(t);
  if (r.min == r.max) return r.min;
  // Computed in 64 bits so the full range 0-4294967295 yields 2^32 choices without wrapping; the
  // sum never exceeds max.
  return r.min + static_cast<uint32_t>(Below(uint64_t{r.max} - r.min + 1));
}

// UAPI.

bool IsUapiKey(std::string_view key) {
  return key == "jc" || key == "jmin" || key == "jmax" || key == "itime" || IndexOf(kPaddingKeys, key) >= 0 ||
         IndexOf(kHeaderKeys, key) >= 0 || IndexOf(kSpecialKeys, key) >= 0 || IndexOf(kJunkKeys, key) >= 0;
}

base::Result<void> SetUapi(Params& p, std::string_view key, std::string_view value) {
  auto fail = [&](const base::Error& why) {
    return base::Errorf("failed to parse %s: %s", std::string(key), why.message());
  };
  // The value is read as an unsigned int and held to the key's limit before it is narrowed to 16
  // bits; the field is written only when both checks pass.
  auto number16 = [&](uint16_t& out, unsigned limit) -> base::Result<void> {
    unsigned v = 0;
    if (!ParseUintInto(value, v)) return fail(base::Errorf("%q is not a number", std::string(value)));
    if (v > limit) return fail(base::Errorf("%d is above the limit of %d", v, limit));
    out = static_cast<uint16_t>(v);
    return {};
  };
  if (key == "jc") return number16(p.jc, kMaxJunkCount);
  if (key == "jmin") return number16(p.jmin, kMaxJunkSize);
  if (key == "jmax") return number16(p.jmax, kMaxJunkSize);
  if (int k = IndexOf(kPaddingKeys, key); k >= 0) return number16(p.s[k], kMaxPadding[k]);
  if (int k = IndexOf(kHeaderKeys, key); k >= 0) {
    auto r = HeaderRange::Parse(value);
    if (!r) return fail(r.error());
    p.h[k] = *r;
    return {};
  }
  if (key == "itime") {
    if (!ParseUintInto(value, p.itime)) return fail(base::Errorf("%q is not a 32-bit number", std::string(value)));
    return {};
  }
  // i and j keys share the template path; slot stays null only when the key is neither, which is
  // reported as an unknown key.
  int k = IndexOf(kSpecialKeys, key);
  Template* slot = k >= 0 ? &p.i[k] : nullptr;
  if (int jk = IndexOf(kJunkKeys, key); jk >= 0) slot = &p.j[jk];
  if (!slot) return base::Errorf("invalid AmneziaWG key: %s", std::string(key));
  auto t = Template::Parse(value);
  // The template is replaced only after a successful parse, so a failing line leaves p unchanged,
  // as in every other branch.
  if (!t) return fail(t.error());
  *slot = std::move(*t);
  return {};
}

void AppendUapi(const Params& p, std::string& out) {
  static const Params kDefaults;
  auto add = [&](std::string_view k, const std::string& v) {
    out.append(k);
    out += '=';
    out += v;
    out += '\n';
  };
  // Zero is the default of these numbers, so a zero value prints nothing.
  if (p.jc) add("jc", std::to_string(p.jc));
  if (p.jmin) add("jmin", std::to_string(p.jmin));
  if (p.jmax) add("jmax", std::to_string(p.jmax));
  for (size_t k = 0; k < p.s.size(); ++k)
    if (p.s[k]) add(kPaddingKeys[k], std::to_string(p.s[k]));
  for (size_t k = 0; k < p.h.size(); ++k)
    if (p.h[k] != kDefaults.h[k]) add(kHeaderKeys[k], p.h[k].ToString());
  for (size_t k = 0; k < p.i.size(); ++k)
    if (!p.i[k].empty()) add(kSpecialKeys[k], p.i[k].text());
  for (size_t k = 0; k < p.j.size(); ++k)
    if (!p.j[k].empty()) add(kJunkKeys[k], p.j[k].text());
  if (p.itime) add("itime", std::to_string(p.itime));
}

// Wire.

bool LooksLikeTransport(const Params& p, const uint8_t* d, size_t len) {
  size_t pad = p.s[3];
  // The four bytes right after the padding are the type field; a shorter datagram fails the length
  // test before they are read.
  return len >= pad + kMessageTransportMinSize && p.h[3].Contains(LoadLe32(d + pad));
}

std::optional<Classified> Classify(const Params& p, const uint8_t* d, size_t len) {
  // Handshake types are tried first and need the exact padded size; only when none matches does
  // the transport test, with its minimum size, decide.
  for (size_t t = 0; t < kHandshakeSizes.size(); ++t) {
    size_t pad = p.s[t];
    if (len == pad + kHandshakeSizes[t] && p.h[t].Contains(LoadLe32(d + pad))) return Classified{static_cast<MsgType>(t), pad};
  }
  if (LooksLikeTransport(p, d, len)) return Classified{MsgType::kTransport, p.s[3]};
  return std::nullopt;
}

void Preamble(const Params& p, bool with_specials, uint32_t unix_time, std::vector<std::vector<uint8_t>>& out) {
  out.clear();
  if (with_specials) {
    for (const auto& t : p.i) {
      if (t.empty()) continue;
      t.Generate(out.emplace_back(), unix_time);
    }
  }
  for (const auto& t : p.j) {
    if (t.empty()) continue;
    t.Generate(out.emplace_back(), unix_time);
  }
  for (uint16_t k = 0; k < p.jc; ++k) {
    // Uniform in [jmin, jmax]: with jmin = 40 and jmax = 70, Below(31) gives 0..30 and the size
    // 40..70.
    size_t n = p.jmin + Below(uint64_t{p.jmax} - p.jmin + 1);
    auto& junk = out.emplace_back(n);
    RandomFill(junk.data(), n);
  }
}

// A fresh value is drawn on every call, so datagrams of one type may carry different header values
// from its range.
void StampHeader(const Params& p, MsgType t, uint8_t* msg) { StoreLe32(msg, p.DrawHeader(t)); }

void Pad(const Params& p, MsgType t, std::span<const uint8_t> msg, std::vector<uint8_t>& out) {
  size_t pad = p.Padding(t);
  out.resize(pad + msg.size());
  // With zero padding, out is just a copy of msg.
  RandomFill(out.data(), pad);
  std::memcpy(out.data() + pad, msg.data(), msg.size());
}

}  // namespace device::awg
