// Turns a member function into a bound operation: its parameters are read from the JSON argument
// array (base::json::FromDom) and its result written as JSON (base::json::Marshal).
//
// Results: nothing, base::Error and base::Result<void> answer null on success; T and
// base::Result<T> answer T's JSON. Absent lists and maps (std::optional<...>) are written as
// null, records by their JSON keys, types with a Codec (the tunnel Status) as the codec writes them.
// The same rules give each operation's TypeScript signature (Describe) for the page's generated stubs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/result.h"
#include "core/typescript.h"

namespace core::bind {

template <class M>
struct MethodTraits;
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...)> {
  using Class = C;
  using Return = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct MethodTraits<R (C::*)(A...) const> : MethodTraits<R (C::*)(A...)> {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {
  using Value = T;
};

template <class Args, size_t... I>
base::Error ReadArgs(const base::json::Dom& in, Args& out, std::index_sequence<I...>) {
  base::Error err;
  [[maybe_unused]] auto one = [&](auto& slot, size_t index) {
    if (err) return;
    auto v = base::json::FromDom<std::decay_t<decltype(slot)>>(in[index]);
    if (!v) err = base::Errorf("argument %d: %w", index + 1, v.error());
    else slot = std::move(*v);
  };
  (one(std::get<I>(out), I), ...);
  return err;
}

// The handler for `Method` of class C: checks the argument count, converts the arguments,
// calls, and answers the result's JSON text or the error.
template <auto Method>
base::Result<std::string> Call(typename MethodTraits<decltype(Method)>::Class& obj, std::string_view name,
                               const base::json::Dom& args) {
  using Traits = MethodTraits<decltype(Method)>;
  using Args = typename Traits::Args;
  using R = typename Traits::Return;
  constexpr size_t kCount = std::tuple_size_v<Args>;
  size_t got = args.is_array() ? args.size() : 0;
  if (got != kCount) return base::Errorf("received %d arguments to method '%s', expected %d", got, name, kCount);
  Args values{};
  if (base::Error err = ReadArgs(args, values, std::make_index_sequence<kCount>{})) return err;
  auto invoke = [&]() -> decltype(auto) {
    return std::apply([&](auto&... a) -> decltype(auto) { return (obj.*Method)(a...); }, values);
  };
  if constexpr (std::is_void_v<R>) {
    invoke();
    return std::string("null");
  } else if constexpr (std::is_same_v<R, base::Error>) {
    if (base::Error err = invoke()) return err;
    return std::string("null");
  } else if constexpr (IsResult<R>::value) {
    R r = invoke();
    if (!r) return r.error();
    if constexpr (std::is_void_v<typename IsResult<R>::Value>) return std::string("null");
    else return base::json::Marshal(*r);
  } else {
    return base::json::Marshal(invoke());
  }
}

// The TypeScript signature of `Method`, its records added to `records`.
template <auto Method>
typescript::Signature Describe(typescript::Records& records) {
  using Traits = MethodTraits<decltype(Method)>;
  using R = typename Traits::Return;
  typescript::Signature sig;
  [&]<class... A>(std::type_identity<std::tuple<A...>>) {
    (sig.params.push_back(records.TypeOf<A>()), ...);
  }(std::type_identity<typename Traits::Args>{});
  if constexpr (std::is_void_v<R> || std::is_same_v<R, base::Error>) sig.result = "void";
  else if constexpr (IsResult<R>::value) {
    if constexpr (std::is_void_v<typename IsResult<R>::Value>) sig.result = "void";
    else sig.result = records.TypeOf<typename IsResult<R>::Value>();
  } else {
    sig.result = records.TypeOf<R>();
  }
  return sig;
}

// The parameter names of `Method` as written in its catalogue row ("requestId, keyType"): none, or
// exactly one per parameter (checked when the catalogue compiles).
template <auto Method>
consteval std::string_view ParamNames(std::string_view names) {
  constexpr size_t kCount = std::tuple_size_v<typename MethodTraits<decltype(Method)>::Args>;
  size_t count = names.empty() ? 0 : 1;
  for (char c : names) count += c == ',';
  if (count != 0 && count != kCount) throw "the parameter names of an operation must match its parameters";
  return names;
}

}  // namespace core::bind
