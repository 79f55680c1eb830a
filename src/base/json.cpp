/*
 * Produces JSON text and turns parse failures into short messages. Writer appends to one output
 * string and keeps a stack of open arrays and objects, each with a count of its members; that
 * count decides where commas go, and the stack depth decides the indent. Callers must pair every
 * Begin with its End and, inside an object, call Key before each value. WriteGeneric walks either
 * parsed-value type through the same Writer calls, and Parse wraps the library parser so that its
 * syntax errors become plain messages.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace base::json {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          AppendHexByte(out, c);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            AppendHexByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    int32_t cp = 0;
    size_t n = utf8::DecodeRune(s, i, cp);
    // A zero length marks a byte that does not start a valid sequence. It becomes one U+FFFD
    // escape and only that byte is skipped, so decoding resumes at the next byte.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Emits nothing in compact mode. Otherwise it writes a line feed and one indent per open level, so
// a caller must adjust the stack first to get a closing bracket at its parent's depth.
void Writer::Newline() {
  if (indent_.empty()) return;
  out_ += '\n';
  for (size_t k = 0; k < stack_.size(); ++k) out_ += indent_;
}

// A value right after a key stays on that line with no comma. Otherwise, inside a container, the
// level's count is raised and a comma goes before every member but the first; at top level nothing
// is written.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (stack_.back().count++ > 0) out_ += ',';
    Newline();
  }
}

void Writer::Scalar(std::string_view text) {
  BeforeValue();
  out_.append(text);
}

void Writer::Float(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    Null();  // JSON has no form for these
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Zero and magnitudes from 1e-6 up to below 1e21 use fixed notation, others scientific. With no
  // precision given, to_chars writes the shortest text that reads back to the same double, so 0.1
  // gives "0.1".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // The exponent has no leading zero: e-7, not e-07.
    auto e = s.find('e');
    // Fires only for a two-digit exponent that starts with zero: "1e-07" has e at index 1 and size
    // 5, so the '0' at index 3 is removed, giving "1e-7".
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() == e + 4) s.erase(e + 2, 1);
    Scalar(s);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  Scalar(std::string_view(buf, r.ptr - buf));
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Raw(std::string_view text) { Scalar(text); }

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({false, 0});
}

// Needs an open object on the stack. The key counts as the member for commas, so after_key_ tells
// BeforeValue not to count the value a second time.
void Writer::Key(std::string_view key) {
  if (stack_.back().count++ > 0) out_ += ',';
  Newline();
  AppendQuoted(out_, key);
  out_ += indent_.empty() ? ":" : ": ";
  after_key_ = true;
}

void Writer::EndObject() {
  // An empty container closes right after its opening bracket, giving "{}". A non-empty one puts
  // the bracket on its own line at the parent's indent, because the level is popped before Newline
  // runs.
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any) Newline();
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({true, 0});
}

void Writer::EndArray() {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any) Newline();
  out_ += ']';
}

// J is either parsed-value type. For Any the library's map storage yields keys sorted, and for Dom
// in document order. Kinds not listed, such as binary values, are written as null.
template <class J>
static void WriteGeneric(Writer& w, const J& v) {
  switch (v.type()) {
    case J::value_t::null: w.Null(); break;
    case J::value_t::boolean: w.Bool(v.template get<bool>()); break;
    case J::value_t::number_integer: w.Int(v.template get<int64_t>()); break;
    case J::value_t::number_unsigned: w.Uint(v.template get<uint64_t>()); break;
    case J::value_t::number_float: w.Float(v.template get<double>()); break;
    case J::value_t::string: w.String(v.template get_ref<const std::string&>()); break;
    case J::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteGeneric(w, item);
      w.EndArray();
      break;
    case J::value_t::object:
      w.BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        WriteGeneric(w, it.value());
      }
      w.EndObject();
      break;
    default: w.Null(); break;
  }
}

void Writer::AnyValue(const Any& v) { WriteGeneric(*this, v); }
void Writer::DomValue(const Dom& v) { WriteGeneric(*this, v); }

namespace detail {

// Every numeric kind shares the name "number".
std::string_view KindName(const Dom& v) {
  switch (v.type()) {
    case Dom::value_t::null: return "null";
    case Dom::value_t::boolean: return "bool";
    case Dom::value_t::string: return "string";
    case Dom::value_t::array: return "array";
    case Dom::value_t::object: return "object";
    default: return "number";
  }
}

}  // namespace detail

Error TypeError(const Dom& in, std::string_view go_type, const ReadPath& path) {
  std::string what(detail::KindName(in));
  // Numbers are shown with their text, so 300 read into an 8-bit field gives "number 300". Without
  // both a record type and a field path, the shorter message with no struct field is used.
  if (in.is_number()) what = "number " + in.dump();
  if (path.type.empty() || path.field.empty())
    return Error(Format("json: cannot unmarshal %s into Go value of type %s", what, go_type));
  return Error(Format("json: cannot unmarshal %s into Go struct field %s.%s of type %s", what, path.type, path.field, go_type));
}

Result<Dom> Parse(std::string_view text) {
  Dom dom;
  try {
    dom = Dom::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The library's byte position counts from one, and pos turns it into an index. If it lies past
    // the last non-blank character, as for "[1," or an empty text, the input ended early.
    size_t pos = e.byte > 0 ? e.byte - 1 : 0;
    // Trailing white space only, or input that stops early.
    size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos || pos >= text.size() || pos > end) return Error("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(text[pos]);
    // Printable ASCII is shown between single quotes and other bytes as '\x' with two hex digits.
    // A single quote itself is shown escaped.
    std::string ch = c >= 0x20 && c < 0x7F ? std::string("'") + static_cast<char>(c) + "'" : Format("'\\x%02x'", static_cast<int>(c));
    if (c == '\'') ch = "'\\''";
    return Error(Format("invalid character %s looking for beginning of value", ch));
  } catch (const std::exception& e) {
    return Error(Format("invalid JSON: %s", e.what()));
  }
  return dom;
}

}  // namespace base::json
