// Field tables of records: the one description from which JSON reading and writing and the
// %v / %+v text forms are derived. A record declares, inside its body:
//
//   struct Connection {
//     std::string KeyType;
//     std::string Title;
//     BRENVO_RECORD(Connection,
//                   BRENVO_FIELD(KeyType, "key_type"),
//                   BRENVO_FIELD(Title, "title", base::record::kOmitEmpty))
//   };
//
// Fields are listed in declared order; that order is the JSON writing order.
#pragma once

#include <tuple>
#include <utility>

namespace base::record {

enum Flags : unsigned {
  kNone = 0,
  kOmitEmpty = 1,  // JSON: left out when empty (false, 0, "", absent or empty list or map)
  kNoJSON = 2,     // not read or written as JSON; still shown by %v / %+v
};

template <class C, class M>
struct Field {
  const char* name;  // member name, shown by %+v
  const char* key;   // JSON key
  M C::*member;
  unsigned flags;
  using Member = M;
};

template <class C, class M>
constexpr Field<C, M> MakeField(const char* name, const char* key, M C::*member, unsigned flags = kNone) {
  return Field<C, M>{name, key, member, flags};
}

template <class T>
concept Record = requires { T::RecordFields(); };

// Calls f(field) for every field of T in declared order.
template <Record T, class F>
void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, T::RecordFields());
}

}  // namespace base::record

#define BRENVO_RECORD(Type, ...) \
  using RecordSelf = Type;                                         \
  static constexpr const char* RecordSelfName() { return #Type; } \
  static auto RecordFields() { return std::make_tuple(__VA_ARGS__); }

#define BRENVO_FIELD(member, key, ...) \
  ::base::record::MakeField(#member, key, &RecordSelf::member __VA_OPT__(, ) __VA_ARGS__)
