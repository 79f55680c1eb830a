#include "platform/internet.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

namespace platform {

namespace {

bool InterfaceIsUp(const NET_LUID& luid) {
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = luid;
  return GetIfEntry2(&row) == NO_ERROR && row.OperStatus == IfOperStatusUp && row.Type != IF_TYPE_SOFTWARE_LOOPBACK;
}

}  // namespace

// A default route (of either family) over an interface that is up, as the forward table has it.
bool HasInternetConnection() {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR) return false;
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    found = r.DestinationPrefix.PrefixLength == 0 && InterfaceIsUp(r.InterfaceLuid);
  }
  FreeMibTable(table);
  return found;
}

}  // namespace platform
