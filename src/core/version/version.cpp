#include "core/version/version.h"

#include <cstdint>
#include <vector>

#include "base/strings.h"

#if defined(__ELF__)
// The version note: name "Brenvo", type 1, the version text with its NUL as the descriptor. An
// allocated note section lands in a PT_NOTE segment, which stripping keeps.
asm(".pushsection .note.brenvo.version,\"a\",@note\n"
    ".balign 4\n"
    ".long 7\n"
    ".long 2f - 1f\n"
    ".long 1\n"
    ".asciz \"Brenvo\"\n"
    ".balign 4\n"
    "1: .asciz \"" BRENVO_APP_VERSION "\"\n"
    "2: .balign 4\n"
    ".popsection\n");
#endif

namespace core::version {

namespace {

// The whole numbers of a version text; see compareVersions.
std::vector<uint64_t> Numbers(std::string_view v) {
  std::vector<uint64_t> out;
  uint64_t n = 0;
  bool reading = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + static_cast<uint64_t>(c - '0');
      reading = true;
    } else if (c == '.') {
      out.push_back(n);
      n = 0;
      reading = false;
    } else if (reading) {
      out.push_back(n);
      n = 0;
      reading = false;
    }
  }
  if (reading) out.push_back(n);
  return out;
}

}  // namespace

bool IsDevVersion(std::string_view version) {
  if (version.empty()) return true;
  std::string lower = base::AsciiLower(version);
  return lower.find("dev") != std::string::npos || lower.find("snapshot") != std::string::npos;
}

std::string LocalVersion(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  return std::string(v.empty() ? kFallbackVersion : v);
}

int compareVersions(std::string_view a, std::string_view b) {
  auto x = Numbers(a), y = Numbers(b);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q ? 1 : -1;
  }
  return 0;
}

}  // namespace core::version
