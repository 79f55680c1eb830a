// Per-product built-in texts shown outside the page, and the shell options of a product.
#pragma once

#include <string>

namespace core {

struct NativeStrings {
  std::string TrayShow;         // tray entry that shows the window
  std::string TrayQuit;         // tray entry that quits
  std::string UninstallPrompt;  // uninstall question; %s is the product identifier
};

// The row of `product` (exact, case-sensitive), else the fallback row.
const NativeStrings& NativeStringsFor(const std::string& product);

}  // namespace core
