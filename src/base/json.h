// JSON reading and writing of records through their field tables, with these rules:
// reading ignores unknown keys, matches keys case-insensitively (an exact match preferred), leaves a
// missing key or a null at the field's current (zero) value and fails the whole document on a value
// of the wrong JSON type; writing emits fields in declared order, writes an absent optional, list or
// map as null unless the field is kOmitEmpty (then left out when empty), sorts map keys, and escapes
// <, > and & inside texts as \u003c, \u003e and \u0026.
//
// Supported member types: std::string, bool, integers, double, float, std::optional<T> (nullable),
// std::vector<T>, std::map<std::string, T>, records, Any (a generic value), RawMessage, and any type
// with a Codec<T> specialisation. A list or map that must tell "absent" (null) from "empty" ([] / {})
// is declared as std::optional<std::vector<T>> / std::optional<std::map<...>>.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/record.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/type_traits.h"

namespace base::json {

// A parsed document (keys kept in document order).
using Dom = nlohmann::ordered_json;
// A generic value: objects are written with their keys sorted.
using Any = nlohmann::json;

// Raw JSON text kept as is (written verbatim; empty writes null).
struct RawMessage {
  std::string text;
  bool operator==(const RawMessage&) const = default;
};

// Writes JSON text. Indented output uses two blanks (stored files).
class Writer {
 public:
  explicit Writer(std::string indent = "") : indent_(std::move(indent)) {}
  void Null() { Scalar("null"); }
  void Bool(bool b) { Scalar(b ? "true" : "false"); }
  void Int(int64_t v) { Scalar(std::to_string(v)); }
  void Uint(uint64_t v) { Scalar(std::to_string(v)); }
  void Float(double v);
  void String(std::string_view s);
  void Raw(std::string_view text);  // an already encoded value
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  void AnyValue(const Any& v);
  void DomValue(const Dom& v);
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Scalar(std::string_view text);
  void BeforeValue();
  void Newline();
  std::string indent_;
  std::string out_;
  struct Level {
    bool array;
    int count;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);

// Reading context: the path for error texts.
struct ReadPath {
  std::string type;   // outermost record type
  std::string field;  // dotted JSON key path
};

// Custom encodings. Specialise with:
//   static Error Read(const Dom& in, T& out, const ReadPath& path);   // empty Error on success
//   static void Write(Writer& w, const T& v);
//   static bool IsEmpty(const T& v);   // for kOmitEmpty
template <class T>
struct Codec;

Error TypeError(const Dom& in, std::string_view go_type, const ReadPath& path);

namespace detail {
using traits::IsOptional;
using traits::IsStringMap;
using traits::IsVector;
template <class T>
concept HasCodec = requires(const T& v, Writer& w) { Codec<T>::Write(w, v); };

std::string_view KindName(const Dom& v);

template <class T>
std::string GoTypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_integral_v<T>) return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (IsVector<T>::value) return "[]" + GoTypeName<typename T::value_type>();
  else if constexpr (IsOptional<T>::value) return "*" + GoTypeName<typename T::value_type>();
  else if constexpr (IsStringMap<T>::value) return "map[string]" + GoTypeName<typename T::mapped_type>();
  else return "struct";
}
}  // namespace detail

template <class T>
Error Read(const Dom& in, T& out, const ReadPath& path);
template <class T>
void Write(Writer& w, const T& v);
template <class T>
bool IsEmpty(const T& v);

template <class T>
Error Read(const Dom& in, T& out, const ReadPath& path) {
  using detail::GoTypeName;
  if constexpr (detail::HasCodec<T>) {
    return Codec<T>::Read(in, out, path);
  } else if constexpr (std::is_same_v<T, Any>) {
    out = Any::parse(in.dump());
    return {};
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    Writer w;
    w.DomValue(in);
    out.text = w.Take();
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (out) v = *out;
    if (Error e = Read(in, v, path)) return e;
    out = std::move(v);
    return {};
  } else if (in.is_null()) {
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!in.is_string()) return TypeError(in, "string", path);
    out = in.template get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!in.is_boolean()) return TypeError(in, "bool", path);
    out = in.template get<bool>();
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!in.is_number()) return TypeError(in, GoTypeName<T>(), path);
    out = in.template get<T>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (in.is_number_unsigned()) {
      auto v = in.template get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(in, GoTypeName<T>(), path);
      out = static_cast<T>(v);
      return {};
    }
    if (in.is_number_integer()) {
      auto v = in.template get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return TypeError(in, GoTypeName<T>(), path);
      } else {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) || v > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return TypeError(in, GoTypeName<T>(), path);
      }
      out = static_cast<T>(v);
      return {};
    }
    return TypeError(in, GoTypeName<T>(), path);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!in.is_array()) return TypeError(in, GoTypeName<T>(), path);
    T result;
    result.reserve(in.size());
    for (const auto& item : in) {
      typename T::value_type v{};
      if (Error e = Read(item, v, path)) return e;
      result.push_back(std::move(v));
    }
    out = std::move(result);
    return {};
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!in.is_object()) return TypeError(in, GoTypeName<T>(), path);
    for (const auto& [k, item] : in.items()) {
      typename T::mapped_type v{};
      if (Error e = Read(item, v, path)) return e;
      out[k] = std::move(v);
    }
    return {};
  } else if constexpr (record::Record<T>) {
    if (!in.is_object()) return TypeError(in, "struct", path);
    ReadPath sub = path;
    if (sub.type.empty()) sub.type = T::RecordSelfName();
    for (auto it = in.begin(); it != in.end(); ++it) {
      const std::string& key = it.key();
      bool exact = false;
      record::ForEachField<T>([&](const auto& f) {
        if (!(f.flags & record::kNoJSON) && key == f.key) exact = true;
      });
      Error err;
      bool done = false;
      record::ForEachField<T>([&](const auto& f) {
        if (done || (f.flags & record::kNoJSON)) return;
        bool match = exact ? key == f.key : EqualFoldASCII(key, f.key);
        if (!match) return;
        done = true;
        ReadPath fp{sub.type, path.field.empty() ? std::string(f.key) : path.field + "." + f.key};
        err = Read(it.value(), out.*(f.member), fp);
      });
      if (err) return err;
    }
    return {};
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: add a field table or a Codec");
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (detail::HasCodec<T>) return Codec<T>::IsEmpty(v);
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (detail::IsOptional<T>::value) {
    if (!v) return true;
    using Inner = typename T::value_type;
    if constexpr (detail::IsVector<Inner>::value || detail::IsStringMap<Inner>::value) return v->empty();
    return false;
  } else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, RawMessage>) return v.text.empty();
  else if constexpr (std::is_same_v<T, Any>) return v.is_null();
  else return false;  // records are never empty
}

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (detail::HasCodec<T>) {
    Codec<T>::Write(w, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Float(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) w.Int(v);
    else w.Uint(v);
  } else if constexpr (std::is_same_v<T, Any>) {
    w.AnyValue(v);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    if (v.text.empty()) w.Null();
    else w.Raw(v.text);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) w.Null();
    else Write(w, *v);
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) Write(w, item);
    w.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, item] : v) {
      w.Key(k);
      Write(w, item);
    }
    w.EndObject();
  } else if constexpr (record::Record<T>) {
    w.BeginObject();
    record::ForEachField<T>([&](const auto& f) {
      if (f.flags & record::kNoJSON) return;
      if ((f.flags & record::kOmitEmpty) && IsEmpty(v.*(f.member))) return;
      w.Key(f.key);
      Write(w, v.*(f.member));
    });
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: add a field table or a Codec");
  }
}

// Parses text into a document; a syntax error reads "unexpected end of JSON input" or names the
// offending character and what was expected ("invalid character 'x' looking for beginning of value").
Result<Dom> Parse(std::string_view text);

// Reads a whole document into `out` (fields not in the document keep their values).
template <class T>
Error UnmarshalInto(std::string_view text, T& out) {
  auto dom = Parse(text);
  if (!dom) return dom.error();
  return Read(*dom, out, ReadPath{});
}

template <class T>
Result<T> Unmarshal(std::string_view text) {
  T out{};
  if (Error e = UnmarshalInto(text, out)) return e;
  return out;
}

// Converts a parsed value (for example one bridge argument) into T.
template <class T>
Result<T> FromDom(const Dom& dom) {
  T out{};
  if (Error e = Read(dom, out, ReadPath{})) return e;
  return out;
}

template <class T>
std::string Marshal(const T& v) {
  Writer w;
  Write(w, v);
  return w.Take();
}

// Indented by two blanks per level, as stored files are.
template <class T>
std::string MarshalIndent(const T& v) {
  Writer w("  ");
  Write(w, v);
  return w.Take();
}

}  // namespace base::json
