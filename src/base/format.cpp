/*
 * Sprintf and ErrorfV share Run, which scans the format, parses each %-directive's flags, width
 * (written or taken from a '*' argument), precision and verb, takes the next FmtArg and renders it
 * with FormatOne by kind and verb, then pads it with Pad. Faults in the format, such as a missing
 * verb, a missing argument or extra arguments, are written into the text as %!(...) rather than
 * reported. ErrorfV passes an out-parameter so the first error argument under %w becomes the
 * cause. Quote, FormatDuration and FormatFloat are standalone text forms that FormatOne also uses.
 */
#include "base/format.h"

#include "base/hex.h"
#include "base/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <utf8proc.h>

namespace base {

namespace {

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space (no other space).
bool IsPrint(int32_t r) {
  // Checked first because U+0020 is in category Zs, which the switch below answers false for.
  if (r == ' ') return true;
  // Categories not listed, such as separators, controls, format characters, private use and
  // unassigned, answer false.
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK: case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  // Writes `digits` nibbles from the most significant down; bits above digits*4 are dropped, e.g.
  // v=0x7F, digits=2 gives "7f".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (i * 4)) & 0xF];
}

// The integer part of `v` with `prec` decimal places split off for a duration's text.
std::string DurationFrac(uint64_t v, int prec, std::string& tail_digits) {
  // Removes trailing zeros of the `prec` low digits; answers the remaining value in tail_digits form.
  std::string digits;
  bool print = false;
  // Peels `prec` low digits, keeping them only from the first nonzero one upward so trailing zeros
  // vanish; e.g. v=1500, prec=3 yields digits "5", v=1, so "1" with tail ".5".
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  // An all-zero fraction leaves an empty tail, so no lone "." is printed.
  tail_digits = print ? "." + digits : "";
  return std::to_string(v);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII is handled byte by byte: named escapes first, other controls and DEL as \xNN.
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    int32_t r = 0;
    size_t n = utf8::DecodeRune(s, i, r);
    // A zero length is taken as an undecodable sequence: only its first byte is escaped and the
    // scan resumes at the next byte, so each bad byte gets its own \xNN.
    if (n == 0) {
      out += "\\x";
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, static_cast<uint32_t>(r), 4);
    } else {
      out += "\\U";
      AppendHex(out, static_cast<uint32_t>(r), 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating through -(ns+1)+1 stays in range for the minimum int64, whose magnitude 2^63 fits
  // only in uint64.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below a second the unit follows the magnitude and `prec` places are split off; e.g.
  // u=300000000 is at least 1e6, so prec 6 and "ms", giving "300" with no tail, "300ms".
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    std::string whole = DurationFrac(u, prec, frac);
    out = whole + frac + unit;
  } else {
    std::string frac;
    // Only the nine-digit fraction of DurationFrac is used; e.g. 43200 s gives s=0, m=0, h=12 and,
    // after the prefixes below, "12h0m0s".
    uint64_t secs_total = u / 1000000000ULL;
    DurationFrac(u, 9, frac);
    uint64_t s = secs_total % 60;
    uint64_t m = (secs_total / 60) % 60;
    uint64_t h = secs_total / 3600;
    out = std::to_string(s) + frac + "s";
    // Minutes appear only from 60 s on and hours only when nonzero, so 90 s is "1m30s" and 1.5 s
    // is "1.5s".
    if (secs_total >= 60) {
      out = std::to_string(m) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The shortest digits that read back as `v`; exponent form when exp < -4 || exp >= 6, else plain.
  char buf[64];
  // Scientific to_chars without a precision gives the shortest round-trip digits; its exponent
  // then chooses between the two forms.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, epos);
    std::string es = sci.substr(epos + 1);
    char sign = es[0] == '-' ? '-' : '+';
    std::string digits = (es[0] == '-' || es[0] == '+') ? es.substr(1) : es;
    while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
    if (digits.size() < 2) digits.insert(0, "0");
    return mant + "e" + sign + digits;
  }
  // Plain form, again shortest digits; e.g. 123456.0 has exponent 5 and prints "123456".
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

namespace {

// One %-directive: its flags, width, precision and verb.
struct Directive {
  // width and prec of -1 mean absent; verb defaults to 'v'.
  bool minus = false, plus = false, zero = false, sharp = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

std::string Pad(std::string s, const Directive& sp) {
  if (sp.width < 0) return s;
  // Width counts runes.
  size_t runes = utf8proc_ssize_t(0);
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so "µs" is three bytes but two
  // runes.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++runes;
  if (runes >= static_cast<size_t>(sp.width)) return s;
  size_t n = sp.width - runes;
  if (sp.minus) return s + std::string(n, ' ');
  // Zeros go after a leading sign, so "-5" at width 4 becomes "-005"; minus is tested first, so
  // left alignment wins over '0'.
  if (sp.zero) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.insert(at, std::string(n, '0'));
  }
  return std::string(n, ' ') + s;
}


std::string FormatOne(const FmtArg& a, const Directive& sp) {
  using K = FmtArg::Kind;
  char v = sp.verb;
  switch (a.kind()) {
    case K::kString:
      if (v == 'q') return Quote(a.str());
      if (v == 'x' || v == 'X') return HexEncode(a.str(), v == 'X');
      // Precision cuts the string to that many bytes.
      if (sp.prec >= 0) return a.str().substr(0, sp.prec);
      return a.str();
    case K::kBool:
      return a.i() ? "true" : "false";
    case K::kInt:
    case K::kUint: {
      bool neg = a.kind() == K::kInt && a.i() < 0;
      // Magnitude by the same in-range negation as FormatDuration; the sign is put back after the
      // digits, so -255 with %x gives "-ff".
      uint64_t mag = a.kind() == K::kInt ? (neg ? static_cast<uint64_t>(-(a.i() + 1)) + 1 : static_cast<uint64_t>(a.i())) : a.u();
      std::string digits;
      if (v == 'x' || v == 'X') {
        char buf[32];
        auto r = std::to_chars(buf, buf + 32, mag, 16);
        digits.assign(buf, r.ptr);
        if (v == 'X')
          for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else if (v == 'f' || v == 'e' || v == 'g') {
        // Float verbs on integers convert to double and reformat as a kFloat argument.
        double d = neg ? -static_cast<double>(mag) : static_cast<double>(mag);
        FmtArg f(d);
        return FormatOne(f, sp);
      } else if (v == 'q' || v == 'c') {
        std::string r;
        // %c and %q take the magnitude as a code point and encode it as UTF-8; %q adds single
        // quotes, so 65 gives 'A'.
        uint32_t cp = static_cast<uint32_t>(mag);
        utf8proc_uint8_t buf[4];
        auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
        r.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        return v == 'c' ? r : "'" + r + "'";
      } else {
        digits = std::to_string(mag);
      }
      if (neg) return "-" + digits;
      // The '+' flag matters only for non-negative values, since negatives already carry '-'.
      if (sp.plus) return "+" + digits;
      return digits;
    }
    case K::kFloat: {
      double d = a.f();
      if (v == 'f' || v == 'F') {
        int prec = sp.prec >= 0 ? sp.prec : 6;
        if (std::isnan(d)) return "NaN";
        if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
        char buf[512];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, prec);
        std::string s(buf, r.ptr);
        if (sp.plus && d >= 0) s = "+" + s;
        return s;
      }
      if (v == 'e') {
        int prec = sp.prec >= 0 ? sp.prec : 6;
        char buf[512];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, prec);
        return std::string(buf, r.ptr);
      }
      // Any other verb uses FormatFloat's shortest form.
      std::string s = FormatFloat(d);
      if (sp.plus && d >= 0 && s[0] != '+') s = "+" + s;
      return s;
    }
    case K::kError:
      if (v == 'q') return Quote(a.err().message());
      return a.err().message();
    case K::kDuration:
      // %d shows the raw nanosecond count, e.g. 1.5 s prints "1500000000"; other verbs give the
      // duration text.
      if (v == 'd') return std::to_string(a.i());
      if (v == 'q') return Quote(FormatDuration(std::chrono::nanoseconds(a.i())));
      return FormatDuration(std::chrono::nanoseconds(a.i()));
    case K::kComposite: {
      // Field names are asked for only under %+v.
      std::string s = a.Composite(sp.plus && (v == 'v'));
      if (v == 'q') return Quote(s);
      return s;
    }
    case K::kNil:
      return "<nil>";
  }
  // Reached only for a Kind value outside the listed enumerators.
  return "";
}

std::string Run(std::string_view format, const std::vector<FmtArg>& args, Error* wrapped) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    // Literal text up to the next '%' is copied in one append.
    if (c != '%') {
      size_t next = format.find('%', i);
      if (next == std::string_view::npos) next = format.size();
      out.append(format.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    // A '%' ending the format gives "%!(NOVERB)" and stops the scan.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = !sp.minus;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else break;
    }
    if (i < format.size() && format[i] == '*') {
      ++i;
      // '*' consumes the next argument as the width; with none left the width stays absent.
      if (argi < args.size()) sp.width = static_cast<int>(args[argi++].i());
    } else {
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A '.' without digits still sets precision 0, as in "%.f".
      sp.prec = 0;
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        sp.prec = sp.prec * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // "%%" prints a percent sign and consumes no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // A directive without an argument writes e.g. "%!d(MISSING)" and the scan goes on.
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (sp.verb == 'w') {
      // Only the first non-empty error under %w is recorded, and only when the caller passed
      // `wrapped`; %w then formats as %v.
      if (wrapped && a.kind() == FmtArg::Kind::kError && !*wrapped) *wrapped = a.err();
      sp.verb = 'v';
    }
    out += Pad(FormatOne(a, sp), sp);
  }
  // Leftover arguments are listed with default formatting, e.g. format "a" with 1 and "x" gives
  // "a%!(EXTRA 1, x)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += FormatOne(args[k], Directive{});
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string Sprintf(std::string_view format, const std::vector<FmtArg>& args) { return Run(format, args, nullptr); }

Error ErrorfV(std::string_view format, const std::vector<FmtArg>& args) {
  Error cause;
  std::string msg = Run(format, args, &cause);
  // The cause is attached so errors::Is and errors::As see through the formatted message.
  if (cause) return Error::Wrapping(std::move(msg), cause);
  return Error(std::move(msg));
}

}  // namespace base
