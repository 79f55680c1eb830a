// Text formatting: printf verbs %s %d %v %+v %q %w %x %X %f %.Nf %t %%, with width and the flags
// '-', '0' and '+'; durations as "12h0m0s" and quoted texts as below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/type_traits.h"

namespace base {

// In double quotes; \a \b \f \n \r \t \v \\ \" escaped by letter, other non-printable runes as
// \xNN, \uNNNN or \UNNNNNNNN, and each invalid UTF-8 byte as \xNN.
std::string Quote(std::string_view s);
// Hours, minutes and seconds with the fraction's trailing zeros dropped ("12h0m0s", "1.5s");
// below a second in ms, µs or ns ("300ms", "1.5µs"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// The shortest digits that read back as `v`, in exponent form ("1e+06", "1e-05") when the
// exponent is below -4 or at least 6; "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

// One formatting argument. Records (field tables), lists, maps, optionals, errors, durations,
// texts, numbers and flags are accepted.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kDuration, kComposite, kNil };

  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::kString), s_(s ? s : "") {}
  FmtArg(bool b) : kind_(Kind::kBool), i_(b) {}
  FmtArg(double d) : kind_(Kind::kFloat), f_(d) {}
  FmtArg(float d) : kind_(Kind::kFloat), f_(d) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FmtArg(I v) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }
  FmtArg(const Error& e) : kind_(e ? Kind::kError : Kind::kNil), err_(e) {}
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> d) : kind_(Kind::kDuration), i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  template <class T, std::enable_if_t<!std::is_convertible_v<const T&, std::string_view> && !std::is_arithmetic_v<T> &&
                                          !std::is_same_v<T, Error>, int> = 0>
  FmtArg(const T& v) : kind_(Kind::kComposite), render_([&v](bool plus) { return Render(v, plus, true); }) {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error& err() const { return err_; }
  std::string Composite(bool plus) const { return render_(plus); }

  // The %v text of a value (plus=false) or its %+v text with field names (plus=true): records in
  // {}, lists in [], maps as map[k:v] with sorted keys. `top` marks the outermost value.
  template <class T>
  static std::string Render(const T& v, bool plus, bool top);

 private:
  Kind kind_ = Kind::kNil;
  std::string s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  Error err_;
  std::function<std::string(bool)> render_;
};

std::string Sprintf(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return Sprintf(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Formats the message; the argument consumed by %w becomes the error's cause.
Error ErrorfV(std::string_view format, const std::vector<FmtArg>& args);
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfV(format, std::vector<FmtArg>{FmtArg(args)...});
}


template <class T>
std::string FmtArg::Render(const T& v, bool plus, bool top) {
  if constexpr (record::Record<T>) {
    std::string out = "{";
    bool first = true;
    record::ForEachField<T>([&](const auto& field) {
      if (!first) out += ' ';
      first = false;
      if (plus) {
        out += field.name;
        out += ':';
      }
      out += Render(v.*(field.member), plus, false);
    });
    return out + "}";
  } else if constexpr (traits::IsOptional<T>::value) {
    using Inner = typename T::value_type;
    if (!v) {
      // An absent list or map prints as an empty one; any other absent value as <nil>.
      if constexpr (traits::IsVector<Inner>::value) return "[]";
      else if constexpr (traits::IsMap<Inner>::value) return "map[]";
      else return "<nil>";
    }
    if constexpr (record::Record<Inner>) {
      return "&" + Render(*v, plus, false);
    } else {
      return Render(*v, plus, top);
    }
  } else if constexpr (traits::IsVector<T>::value) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      out += Render(v[i], plus, false);
    }
    return out + "]";
  } else if constexpr (traits::IsMap<T>::value) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      out += Render(k, plus, false) + ":" + Render(val, plus, false);
    }
    return out + "]";
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatFloat(v);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    return v ? v.message() : "<nil>";
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (requires { v.GoString(); }) {
    return v.GoString();
  } else {
    static_assert(sizeof(T) == 0, "type has no text form: add a field table or GoString()");
  }
}

}  // namespace base
