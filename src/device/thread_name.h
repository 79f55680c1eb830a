// Names for the device's threads, as ps, top and perf show them.
#pragma once

namespace device {

// Names the calling thread (the system keeps at most 15 characters).
void NameThisThread(const char* name);

}  // namespace device
