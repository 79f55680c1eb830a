// Desktop entry files (freedesktop.org Desktop Entry format): the launcher on the desktop and the
// registration in the applications folder. Values are escaped by the format's rules; an Exec line
// is built argument by argument, never by pasting text into a command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace core::system {

// A value of type string or localestring: backslash, line feed, tab and carriage return escaped,
// a leading blank written as \s.
std::string EscapeDesktopString(std::string_view value);

// An Exec value running `argv` exactly: each argument in double quotes when it holds a reserved
// character, with ", `, $ and \ escaped inside them, % doubled, and the whole escaped as a string
// value. An argument holding a line break or a NUL cannot be written and is an error.
base::Result<std::string> DesktopExecLine(const std::vector<std::string>& argv);

struct DesktopAction {
  std::string id;    // [Desktop Action ID]
  std::string name;
  std::vector<std::string> exec;
};

struct DesktopEntry {
  std::string name;
  std::string comment;
  std::vector<std::string> exec;
  std::string workingDir;  // Path; none when empty
  std::string version;     // X-Brenvo-Version; none when empty
  std::vector<DesktopAction> actions;
};

// The file's text.
base::Result<std::string> RenderDesktopEntry(const DesktopEntry& entry);

}  // namespace core::system
