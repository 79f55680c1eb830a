/*
 * Joins the collected TypeScript interface bodies, and shapes member names and array operands for
 * them.
 */
#include "core/typescript.h"

#include "base/json.h"

namespace core::typescript {

std::string Records::Declarations() const {
  std::string out;
  for (const auto& [name, entry] : records_) {
    // Each body already ends in a newline, so this one adds the blank line between two
    // declarations.
    if (!out.empty()) out += "\n";
    out += entry.body;
  }
  return out;
}

std::string MemberName(std::string_view key) {
  auto word = [](char c) { return c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool identifier = !key.empty() && word(key[0]);
  for (char c : key) identifier = identifier && (word(c) || (c >= '0' && c <= '9'));
  if (identifier) return std::string(key);
  std::string quoted;
  base::json::AppendQuoted(quoted, key);
  return quoted;
}

std::string Operand(const std::string& type) {
  // For example "string | null" becomes "(string | null)", so a following "[]" applies to the
  // whole union.
  return type.find(" | ") == std::string::npos ? type : "(" + type + ")";
}

}  // namespace core::typescript
