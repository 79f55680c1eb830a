/*
 * Wraps utf8proc_iterate to decode one code point at byte offset i, turning its negative error
 * results into a length of 0; i must not exceed s.size().
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace base::utf8 {

size_t DecodeRune(std::string_view s, size_t i, int32_t& rune) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0 || cp < 0) return 0;
  rune = cp;
  return static_cast<size_t>(n);
}

}  // namespace base::utf8
