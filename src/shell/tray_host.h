// The tray icon facility over libayatana-appindicator (a StatusNotifierItem on the session bus).
//
// The indicator's widgets live on the GTK main loop that the window shell runs; the host's Run
// loop on the tray thread only starts them, runs menu and click callbacks, and ends them on Quit.
// Icons arrive as icon-file bytes and are written as PNG files to a folder of the user's runtime
// folder, from which the tray host loads them by name. An icon click is the indicator's secondary
// activation (a middle click; appindicator offers no primary one). Without a session bus Run
// fails (the tray logs it); without a tray host on the bus the indicator waits for one.
#pragma once

#include <memory>
#include <string>

#include "core/tray/tray.h"

namespace shell {

// `id` names the indicator on the bus and its icon folder (runtime folder/ID-tray).
std::unique_ptr<core::tray::Host> NewTrayHost(const std::string& id);

}  // namespace shell
