/*
 * Builds the text of a desktop entry file. EscapeDesktopString escapes plain values, and
 * DesktopExecLine turns an argument vector into an Exec value. RenderDesktopEntry writes the main
 * group with its keys, followed by one action group per action; it fails when any Exec line cannot
 * be built.
 */
#include "core/system/desktop_entry.h"

#include "base/format.h"

namespace core::system {

std::string EscapeDesktopString(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Only a blank at the start becomes \s; later blanks stay as they are, so " a b" becomes
      // "\sa b".
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

base::Result<std::string> DesktopExecLine(const std::vector<std::string>& argv) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string line;
  for (const auto& arg : argv) {
    if (arg.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
      return base::Errorf("cannot put %q on a launcher's command line", arg);
    if (!line.empty()) line += ' ';
    // An empty argument is quoted too, so it still counts as an argument: "" rather than nothing.
    bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    if (quote) line += '"';
    for (char c : arg) {
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) line += '\\';
      // % is doubled in every argument, quoted or not, so 50% becomes 50%%.
      if (c == '%') line += '%';
      line += c;
    }
    if (quote) line += '"';
  }
  // The Exec value is a string value as well: its backslashes are escaped once more.
  std::string out;
  // For example, the argument a\b is quoted and escaped to "a\\b", and this pass doubles both
  // backslashes again, giving "a\\\\b".
  for (char c : line) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

base::Result<std::string> RenderDesktopEntry(const DesktopEntry& entry) {
  auto exec = DesktopExecLine(entry.exec);
  if (!exec) return exec.error();
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
  out += "Name=" + EscapeDesktopString(entry.name) + "\n";
  if (!entry.comment.empty()) out += "Comment=" + EscapeDesktopString(entry.comment) + "\n";
  out += "Exec=" + *exec + "\n";
  if (!entry.workingDir.empty()) out += "Path=" + EscapeDesktopString(entry.workingDir) + "\n";
  out += "Terminal=false\nCategories=Network;\n";
  if (!entry.version.empty()) out += "X-Brenvo-Version=" + EscapeDesktopString(entry.version) + "\n";
  // For example, a single action "uninstall" gives the line Actions=uninstall; and one [Desktop
  // Action uninstall] group below.
  if (!entry.actions.empty()) {
    out += "Actions=";
    for (const auto& a : entry.actions) out += a.id + ";";
    out += "\n";
  }
  for (const auto& a : entry.actions) {
    auto line = DesktopExecLine(a.exec);
    if (!line) return line.error();
    out += "\n[Desktop Action " + a.id + "]\nName=" + EscapeDesktopString(a.name) + "\nExec=" + *line + "\n";
  }
  return out;
}

}  // namespace core::system
