// A native question box shown before any window exists (the uninstall's confirmation).
#pragma once

#include <optional>
#include <string>

namespace shell {

// Shows a modal, topmost warning box titled `title` asking `question` with the buttons Yes and No,
// and waits for the answer: true for Yes, false for No or closing it; none when no display can be
// opened. Runs GTK on the calling thread, which must not run another GTK loop.
std::optional<bool> AskYesNo(const std::string& title, const std::string& question);

}  // namespace shell
