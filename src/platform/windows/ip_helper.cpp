// IP Helper: the forward table, unicast addresses, IP interface entries and DNS settings.
#include "platform/ip_helper.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>

#include "platform/windows/text.h"

namespace platform::iphelper {

namespace {

// Every value other than kV4 maps to AF_INET6.
ADDRESS_FAMILY Af(Family f) { return f == Family::kV4 ? AF_INET : AF_INET6; }

// Keeps the Win32 code and its text in the error.
base::Error Failed(const char* op, DWORD code) { return MakeError(op, code, windows::ErrorText(code)); }

// The whole union is zeroed, so port, flow info and scope id are 0. The family is chosen from the
// address.
void ToSockaddr(const base::IpAddr& a, SOCKADDR_INET& out) {
  std::memset(&out, 0, sizeof out);
  if (a.Is4()) {
    out.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Ipv4.sin_addr, a.bytes.data(), 4);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Ipv6.sin6_addr, a.bytes.data(), 16);
  }
}

// Any family other than AF_INET is read as IPv6.
base::IpAddr FromSockaddr(const SOCKADDR_INET& in) {
  if (in.si_family == AF_INET) return base::IpAddr::V4(reinterpret_cast<const uint8_t*>(&in.Ipv4.sin_addr));
  return base::IpAddr::V6(reinterpret_cast<const uint8_t*>(&in.Ipv6.sin6_addr));
}

// An address of zero bytes with the prefix address's length: the unspecified address of the
// prefix's family.
base::IpAddr Unspecified(const base::IpPrefix& p) { return base::IpAddr{{}, p.addr.len}; }

// An interface entry to read: InitializeIpInterfaceEntry's defaults matter only for writing, and
// wine lacks that function; what GetIpInterfaceEntry needs is the family and the interface.
MIB_IPINTERFACE_ROW InterfaceRow(uint64_t luid, Family family) {
  MIB_IPINTERFACE_ROW row;
  std::memset(&row, 0, sizeof row);
  row.Family = Af(family);
  row.InterfaceLuid.Value = luid;
  return row;
}

// The row that names `r` (interface, destination, next hop), with the system's defaults elsewhere.
MIB_IPFORWARD_ROW2 RowOf(const Route& r) {
  MIB_IPFORWARD_ROW2 row;
  InitializeIpForwardEntry(&row);
  row.InterfaceLuid.Value = r.luid;
  ToSockaddr(r.destination.addr, row.DestinationPrefix.Prefix);
  row.DestinationPrefix.PrefixLength = r.destination.bits;
  ToSockaddr(r.next_hop.IsValid() ? r.next_hop : Unspecified(r.destination), row.NextHop);
  row.Metric = r.metric;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(r.protocol);
  return row;
}

class SystemHelper : public IpHelper {
 public:
  base::Result<std::vector<Route>> Routes(Family family) override {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    // The table is allocated by the call and is released with FreeMibTable once it has been
    // copied.
    if (DWORD rc = GetIpForwardTable2(Af(family), &table); rc != NO_ERROR) return Failed("GetIpForwardTable2", rc);
    std::vector<Route> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& row = table->Table[i];
      out.push_back(Route{row.InterfaceLuid.Value,
                          base::IpPrefix{FromSockaddr(row.DestinationPrefix.Prefix), row.DestinationPrefix.PrefixLength},
                          FromSockaddr(row.NextHop), row.Metric, static_cast<uint32_t>(row.Protocol)});
    }
    FreeMibTable(table);
    return out;
  }

  base::Error AddRoute(const Route& route) override {
    MIB_IPFORWARD_ROW2 row = RowOf(route);
    if (DWORD rc = CreateIpForwardEntry2(&row); rc != NO_ERROR) return Failed("CreateIpForwardEntry2", rc);
    return {};
  }

  base::Error DeleteRoute(const Route& route) override {
    MIB_IPFORWARD_ROW2 row = RowOf(route);
    if (DWORD rc = DeleteIpForwardEntry2(&row); rc != NO_ERROR) return Failed("DeleteIpForwardEntry2", rc);
    return {};
  }

  // The route is read first, so that only the metric changes when it is written back.
  base::Error SetRouteMetric(const Route& route, uint32_t metric) override {
    MIB_IPFORWARD_ROW2 row = RowOf(route);
    if (DWORD rc = GetIpForwardEntry2(&row); rc != NO_ERROR) return Failed("GetIpForwardEntry2", rc);
    row.Metric = metric;
    if (DWORD rc = SetIpForwardEntry2(&row); rc != NO_ERROR) return Failed("SetIpForwardEntry2", rc);
    return {};
  }

  base::Result<std::vector<Address>> Addresses(Family family) override {
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (DWORD rc = GetUnicastIpAddressTable(Af(family), &table); rc != NO_ERROR)
      return Failed("GetUnicastIpAddressTable", rc);
    std::vector<Address> out;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
      out.push_back(Address{row.InterfaceLuid.Value, base::IpPrefix{FromSockaddr(row.Address), row.OnLinkPrefixLength}});
    }
    FreeMibTable(table);
    return out;
  }

  // Setting DadState to preferred makes the new address usable at once.
  base::Error AddAddress(const Address& address) override {
    MIB_UNICASTIPADDRESS_ROW row;
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid.Value = address.luid;
    ToSockaddr(address.address.addr, row.Address);
    row.OnLinkPrefixLength = address.address.bits;
    row.DadState = IpDadStatePreferred;
    if (DWORD rc = CreateUnicastIpAddressEntry(&row); rc != NO_ERROR) return Failed("CreateUnicastIpAddressEntry", rc);
    return {};
  }

  base::Error DeleteAddress(const Address& address) override {
    MIB_UNICASTIPADDRESS_ROW row;
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid.Value = address.luid;
    ToSockaddr(address.address.addr, row.Address);
    row.OnLinkPrefixLength = address.address.bits;
    if (DWORD rc = DeleteUnicastIpAddressEntry(&row); rc != NO_ERROR) return Failed("DeleteUnicastIpAddressEntry", rc);
    return {};
  }

  base::Result<InterfaceEntry> Interface(uint64_t luid, Family family) override {
    MIB_IPINTERFACE_ROW row = InterfaceRow(luid, family);
    if (DWORD rc = GetIpInterfaceEntry(&row); rc != NO_ERROR) return Failed("GetIpInterfaceEntry", rc);
    // Router discovery counts as on for any behaviour other than "disabled".
    return InterfaceEntry{row.Metric, row.UseAutomaticMetric != FALSE, row.NlMtu, row.RouterDiscoveryBehavior != RouterDiscoveryDisabled,
                          row.DadTransmits};
  }

  // Reads the current entry and changes only the metric, the automatic-metric flag and the MTU,
  // plus IPv6's own fields. This keeps every other field as the system had it.
  base::Error SetInterface(uint64_t luid, Family family, const InterfaceEntry& entry) override {
    MIB_IPINTERFACE_ROW row = InterfaceRow(luid, family);
    if (DWORD rc = GetIpInterfaceEntry(&row); rc != NO_ERROR) return Failed("GetIpInterfaceEntry", rc);
    row.Metric = entry.metric;
    row.UseAutomaticMetric = entry.automatic_metric;
    row.NlMtu = entry.mtu;
    // For IPv4 the router-discovery and DAD values stay as they were read.
    if (family == Family::kV6) {
      row.RouterDiscoveryBehavior = entry.router_discovery ? RouterDiscoveryEnabled : RouterDiscoveryDisabled;
      row.DadTransmits = entry.dad_transmits;
    }
    row.SitePrefixLength = 0;  // IPv4 entries must not carry one when written back
    if (DWORD rc = SetIpInterfaceEntry(&row); rc != NO_ERROR) return Failed("SetIpInterfaceEntry", rc);
    return {};
  }

  base::Error SetDns(uint64_t luid, Family family, const std::vector<base::IpAddr>& servers,
                     const std::vector<std::string>& domains) override {
    // SetInterfaceDnsSettings (Windows 10 2004 and later), looked up at run time.
    struct Settings {
      ULONG Version;
      ULONG64 Flags;
      PWSTR Domain;
      PWSTR NameServer;
      PWSTR SearchList;
      ULONG RegistrationEnabled;
      ULONG RegisterAdapterName;
      ULONG EnableLLMNR;
      ULONG QueryAdapterName;
      PWSTR ProfileNameServer;
    };
    using SetFn = DWORD(WINAPI*)(GUID, const Settings*);
    // Looked up once, on the first call. A null result means the system lacks the function.
    static const auto set = reinterpret_cast<SetFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"iphlpapi.dll"), "SetInterfaceDnsSettings")));
    if (!set) return MakeError("SetInterfaceDnsSettings", ERROR_NOT_SUPPORTED, "not available on this system");
    NET_LUID l;
    l.Value = luid;
    GUID guid;
    // The function names the interface by GUID, so the LUID is converted first.
    if (DWORD rc = ConvertInterfaceLuidToGuid(&l, &guid); rc != NO_ERROR) return Failed("ConvertInterfaceLuidToGuid", rc);
    std::wstring names, search;
    for (const auto& s : servers) {
      if (s.Is4() != (family == Family::kV4)) continue;
      names += (names.empty() ? L"" : L",") + windows::Widen(s.String());
    }
    for (const auto& d : domains) search += (search.empty() ? L"" : L",") + windows::Widen(d);
    constexpr ULONG64 kIpv6 = 0x1, kNameServer = 0x2, kSearchList = 0x4;
    Settings settings{};
    settings.Version = 1;
    // The name-server and search-list flags are always set, so empty lists send empty texts. The
    // IPv6 flag says which family the settings are for.
    settings.Flags = kNameServer | kSearchList | (family == Family::kV6 ? kIpv6 : 0);
    settings.NameServer = names.data();
    settings.SearchList = search.data();
    if (DWORD rc = set(guid, &settings); rc != NO_ERROR) return Failed("SetInterfaceDnsSettings", rc);
    return {};
  }

  base::Result<std::vector<Adapter>> Adapters(Family family) override {
    // Starts with 16 KiB. On ERROR_BUFFER_OVERFLOW the call has stored the size it needs in
    // `size`, and the buffer is grown to that and the call repeated, at most four calls in all.
    ULONG size = 16384;
    std::vector<uint8_t> buf;
    DWORD rc = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
      buf.resize(size);
      rc = GetAdaptersAddresses(Af(family), GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    // ERROR_NO_DATA means no adapter has an address of this family, which is an empty list rather
    // than an error.
    if (rc == ERROR_NO_DATA) return std::vector<Adapter>{};
    if (rc != NO_ERROR) return Failed("GetAdaptersAddresses", rc);
    std::vector<Adapter> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
      // IPv4 and IPv6 each have their own interface index, so the family picks which one is kept.
      Adapter adapter{a->Luid.Value, family == Family::kV4 ? a->IfIndex : a->Ipv6IfIndex,
                      a->FriendlyName ? windows::Narrow(a->FriendlyName) : std::string(), a->OperStatus == IfOperStatusUp,
                      {}};
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        auto* sa = reinterpret_cast<const SOCKADDR_INET*>(u->Address.lpSockaddr);
        adapter.addresses.push_back(base::IpPrefix{FromSockaddr(*sa), u->OnLinkPrefixLength});
      }
      out.push_back(std::move(adapter));
    }
    return out;
  }
};

}  // namespace

// Each call answers a new helper backed by the system's tables.
std::unique_ptr<IpHelper> SystemIpHelper() { return std::make_unique<SystemHelper>(); }

}  // namespace platform::iphelper
