// UTF-8 text of the program and the UTF-16 text of Windows' wide functions; Windows error codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::windows {

// Invalid sequences become U+FFFD both ways.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's text for a Windows error code, first letter lower-cased and without the closing
// full stop and line break ("the system cannot find the file specified").
std::string ErrorText(uint32_t code);
// The errno value closest to a Windows error code (ENOENT for a missing file or path, EACCES for a
// refused access, EEXIST ...), EIO for the rest.
int ErrnoFromError(uint32_t code);

}  // namespace platform::windows
