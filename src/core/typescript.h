// TypeScript forms of the values that cross the page bridge, derived from the field tables and the
// JSON rules of base/json.h, so that the page's record types are generated rather than written again:
//   string → string, bool → boolean, numbers → number, std::optional<T> → T | null,
//   std::vector<T> → T[], std::map<std::string, T> → Record<string, T>, Any / RawMessage → unknown,
//   a record → an interface named after it (a kOmitEmpty field is optional, `key?`; kNoJSON fields are
//   left out), a type with a Codec → its codec's `kTypeScript` text.
// A record is named by `kTypeScriptName` when it declares one, else by its C++ name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace core::typescript {

// An operation's TypeScript form: its parameters' types and the type its promise resolves to.
struct Signature {
  std::vector<std::string> params;
  std::string result;
};

// The interfaces of the records met so far, by TypeScript name.
class Records {
 public:
  // The TypeScript type of T; records met on the way are added with their fields' records.
  template <class T>
  std::string TypeOf();

  // The interface declarations, sorted by name, one blank line apart.
  std::string Declarations() const;
  // Whether `name` is a record met so far.
  bool Has(std::string_view name) const { return records_.count(std::string(name)) != 0; }
  // The first clash of two records under one name, else empty.
  const std::string& error() const { return error_; }

 private:
  template <class T>
  static const void* Id() {
    static const char id = 0;
    return &id;
  }
  template <class T>
  std::string AddRecord();

  struct Entry {
    const void* id;
    std::string body;
  };
  std::map<std::string, Entry, std::less<>> records_;
  std::string error_;
};

// `key` as an interface member name: bare when it is an identifier, else quoted.
std::string MemberName(std::string_view key);
// `type` ready to take a postfix `[]`: parenthesised when it is a union.
std::string Operand(const std::string& type);

template <class T>
concept HasTypeScriptName = requires { std::string_view(T::kTypeScriptName); };
template <class T>
concept HasCodecTypeScript = requires { std::string_view(base::json::Codec<T>::kTypeScript); };

template <class T>
std::string Records::TypeOf() {
  namespace detail = base::json::detail;
  if constexpr (detail::HasCodec<T>) {
    static_assert(HasCodecTypeScript<T>, "a Codec crossing the bridge declares its TypeScript form (kTypeScript)");
    return std::string(base::json::Codec<T>::kTypeScript);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, base::json::Any> || std::is_same_v<T, base::json::RawMessage>) {
    return "unknown";
  } else if constexpr (detail::IsOptional<T>::value) {
    return TypeOf<typename T::value_type>() + " | null";
  } else if constexpr (detail::IsVector<T>::value) {
    return Operand(TypeOf<typename T::value_type>()) + "[]";
  } else if constexpr (detail::IsStringMap<T>::value) {
    return "Record<string, " + TypeOf<typename T::mapped_type>() + ">";
  } else if constexpr (base::record::Record<T>) {
    return AddRecord<T>();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: add a field table or a Codec");
  }
}

template <class T>
std::string Records::AddRecord() {
  std::string name;
  if constexpr (HasTypeScriptName<T>) name = T::kTypeScriptName;
  else name = T::RecordSelfName();
  auto it = records_.find(name);
  if (it != records_.end()) {
    if (it->second.id != Id<T>() && error_.empty()) error_ = "two records are named " + name + " in TypeScript";
    return name;
  }
  records_[name] = Entry{Id<T>(), {}};  // before the fields, so that a record may hold a list of itself
  std::string body = "export interface " + name + " {\n";
  base::record::ForEachField<T>([&](const auto& f) {
    if (f.flags & base::record::kNoJSON) return;
    using M = typename std::decay_t<decltype(f)>::Member;
    body += "  " + MemberName(f.key) + ((f.flags & base::record::kOmitEmpty) ? "?: " : ": ") + TypeOf<M>() + "\n";
  });
  body += "}\n";
  records_[name].body = std::move(body);
  return name;
}

}  // namespace core::typescript
