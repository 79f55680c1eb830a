// How the application asks the shell to run: window settings, the embedded page, the one bound
// object and the life-cycle handlers. The window shell and the headless shell read the same record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/file_tree.h"
#include "shell/runtime.h"

namespace shell {

// Calls operation `method` of the bound object with a JSON array of arguments; answers the
// result as JSON text or an error whose text the page receives.
using CallHandler = std::function<base::Result<std::string>(std::string_view method, const base::json::Dom& args)>;

struct Options {
  std::string title;
  int width = 0;
  int height = 0;
  bool frameless = false;
  bool resizable = true;
  bool hide_on_close = false;  // closing the window hides it; the program keeps running

  FileTree assets;
  // The bound object's call entry.
  CallHandler call;

  // Only one copy per id runs; a second launch calls on_second_instance in the first and ends.
  std::string single_instance_id;
  std::function<void()> on_second_instance;

  // Called once the shell runs (the window exists), with the shell's runtime.
  std::function<void(std::shared_ptr<Runtime>)> on_startup;
  // Called when the shell's run ends.
  std::function<void()> on_shutdown;
};

}  // namespace shell
