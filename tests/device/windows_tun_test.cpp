// The Wintun TUN against a stand-in of wintun.dll that the tests build (the driver cannot run
// here): loading, the adapter and session's life, and packets both ways through the rings.
#include "device/windows_tun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace device {
namespace {

using ::testing::HasSubstr;

std::wstring StandInPath() {
  std::string p = WINTUN_STAND_IN_PATH;
  if (p.starts_with("/")) p = "Z:" + p;  // wine's drive for the build's folders
  return std::wstring(p.begin(), p.end());
}

// The stand-in's own entry points, from the same loaded module as the TUN's.
struct StandIn {
  // Each export that GetProcAddress cannot find fails the test with its name and leaves that
  // pointer null.
  StandIn() {
    module = LoadLibraryW(StandInPath().c_str());
    EXPECT_NE(module, nullptr);
    auto get = [&](auto& fn, const char* name) {
      // Casts through void* to turn the FARPROC into the exact function-pointer type of the field
      // passed in.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(module, name)));
      EXPECT_NE(fn, nullptr) << name;
    };
    get(last_session, "StandInLastSession");
    get(inject, "StandInInject");
    get(take, "StandInTake");
    get(set_send_room, "StandInSetSendRoom");
    get(end_of_file, "StandInEndOfFile");
    get(lent, "StandInLent");
    get(adapters_open, "StandInAdaptersOpen");
    get(sessions_open, "StandInSessionsOpen");
    get(last_adapter, "StandInLastAdapter");
  }
  ~StandIn() { FreeLibrary(module); }

  HMODULE module = nullptr;
  void* (*last_session)() = nullptr;
  void (*inject)(void*, const BYTE*, DWORD) = nullptr;
  DWORD (*take)(void*, BYTE*, DWORD) = nullptr;
  void (*set_send_room)(void*, DWORD) = nullptr;
  void (*end_of_file)(void*) = nullptr;
  DWORD (*lent)(void*) = nullptr;
  int (*adapters_open)() = nullptr;
  int (*sessions_open)() = nullptr;
  BOOL (*last_adapter)(wchar_t*, wchar_t*, DWORD, GUID*, BOOL*) = nullptr;
};

// Backing store for n packets in one block of n * kBufferSize bytes: packet i's buffer starts at i
// * kBufferSize, with data at offset off (kHeadroom by default) and length 0.
struct Buffers {
  explicit Buffers(size_t n, size_t off = kHeadroom) : mem(n * kBufferSize), pkts(n) {
    for (size_t i = 0; i < n; ++i) pkts[i] = Packet{mem.data() + i * kBufferSize, off, 0};
  }
  std::vector<uint8_t> mem;
  std::vector<Packet> pkts;
};

std::unique_ptr<WintunTun> MakeTun(const GUID* guid = nullptr) {
  auto lib = wintun::Library::Load(StandInPath());
  EXPECT_TRUE(lib.ok()) << lib.error().message();
  WintunTun::Options options;
  options.guid = guid;
  auto tun = WintunTun::Create(*lib, "Brenvo tunnel \u00e9", 1420, options);
  EXPECT_TRUE(tun.ok()) << tun.error().message();
  return tun.ok() ? std::move(*tun) : nullptr;
}

TEST(WintunLibrary, LoadErrorsNameThePathAndTheMissingEntry) {
  auto missing = wintun::Library::Load(L"C:\\no\\such\\wintun.dll");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("load C:\\no\\such\\wintun.dll: "));
  // A real library that is not Wintun.
  wchar_t system[MAX_PATH];
  // version.dll in the system directory is an ordinary library that lacks the Wintun exports.
  GetSystemDirectoryW(system, MAX_PATH);
  auto other = wintun::Library::Load(std::wstring(system) + L"\\version.dll");
  ASSERT_FALSE(other.ok());
  EXPECT_THAT(other.error().message(), HasSubstr("no entry point WintunCreateAdapter"));
  EXPECT_THAT(wintun::Library::DefaultPath(), ::testing::EndsWith(L"\\wintun.dll"));
}

TEST(WintunTun, AdapterAndSessionLiveAsLongAsTheTun) {
  StandIn s;
  const GUID guid = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
  auto tun = MakeTun(&guid);
  ASSERT_TRUE(tun);
  EXPECT_EQ(s.adapters_open(), 1);
  EXPECT_EQ(s.sessions_open(), 1);
  wchar_t name[64], type[64];
  GUID got{};
  BOOL has_guid = FALSE;
  ASSERT_TRUE(s.last_adapter(name, type, 64, &got, &has_guid));
  EXPECT_EQ(std::wstring(name), L"Brenvo tunnel \u00e9");
  EXPECT_EQ(std::wstring(type), L"AmneziaWG");
  EXPECT_TRUE(has_guid);
  EXPECT_EQ(std::memcmp(&got, &guid, sizeof guid), 0);
  EXPECT_NE(tun->luid().Value, 0u);
  EXPECT_EQ(tun->Name(), "Brenvo tunnel \u00e9");
  EXPECT_EQ(*tun->Mtu(), 1420);

  tun->Close();
  tun->Close();
  EXPECT_EQ(s.sessions_open(), 0);
  EXPECT_EQ(s.adapters_open(), 0);
  // After Close, Read, Write and Wait each fail instead of using the ended session.
  Buffers b(1);
  EXPECT_FALSE(tun->Read(b.pkts).ok());
  EXPECT_FALSE(tun->Write(b.pkts).ok());
  EXPECT_FALSE(tun->Wait().ok());
  // Destroying a closed TUN releases nothing more, so the adapter count stays 0.
  tun.reset();
  EXPECT_EQ(s.adapters_open(), 0);
}

TEST(WintunTun, ASessionTheDriverRefusesClosesTheAdapter) {
  StandIn s;
  auto lib = wintun::Library::Load(StandInPath());
  ASSERT_TRUE(lib.ok());
  WintunTun::Options options;
  options.ring_capacity = 12345;  // not a power of two
  auto tun = WintunTun::Create(*lib, "t", 1420, options);
  ASSERT_FALSE(tun.ok());
  EXPECT_THAT(tun.error().message(), HasSubstr("Error starting session: "));
  EXPECT_EQ(s.adapters_open(), 0);
  auto unnamed = WintunTun::Create(*lib, "", 1420, {});
  ASSERT_FALSE(unnamed.ok());
  EXPECT_THAT(unnamed.error().message(), HasSubstr("Error creating interface: "));
}

TEST(WintunTun, ReadsBatchesInOrderAndReleasesEveryPacket) {
  StandIn s;
  auto tun = MakeTun();
  ASSERT_TRUE(tun);
  void* session = s.last_session();
  for (int i = 0; i < 5; ++i) {
    // Packet i is 20 + 300 * i bytes, each set to i; for example, packet 4 is 1220 bytes of 4.
    // Length and both ends therefore identify it.
    std::vector<BYTE> p(20 + static_cast<size_t>(i) * 300, static_cast<BYTE>(i));
    s.inject(session, p.data(), static_cast<DWORD>(p.size()));
  }
  // Each inject set the read event, so Wait returns at once.
  ASSERT_TRUE(tun->Wait().ok());
  Buffers b(3);
  // Three buffers take the first three of five packets. The next Read gets the other two, starting
  // with packet 3, and the one after finds the ring empty.
  auto n = tun->Read(b.pkts);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.pkts[i].len, 20 + i * 300);
    EXPECT_EQ(b.pkts[i].data()[0], i);
    EXPECT_EQ(b.pkts[i].data()[b.pkts[i].len - 1], i);
    // The byte just before kHeadroom stays zero, showing each copy lands at the packet offset.
    EXPECT_EQ(b.mem[i * kBufferSize + kHeadroom - 1], 0) << "nothing written before the offset";
  }
  n = tun->Read(b.pkts);
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(b.pkts[0].data()[0], 3);
  n = tun->Read(b.pkts);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u) << "an empty ring is no error";
  // Every received packet went back through WintunReleaseReceivePacket, so none is still lent.
  EXPECT_EQ(s.lent(session), 0u);

  s.end_of_file(session);
  auto gone = tun->Read(b.pkts);
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().message(), HasSubstr("closed"));
}

TEST(WintunTun, WaitWakesForAPacketAndForClose) {
  StandIn s;
  auto tun = MakeTun();
  ASSERT_TRUE(tun);
  void* session = s.last_session();
  std::atomic<int> woke = 0;
  // The reader loops on Wait then Read, counting packets, and stops when either one fails.
  std::thread waiter([&] {
    while (tun->Wait().ok()) {
      Buffers b(8);
      auto n = tun->Read(b.pkts);
      if (!n.ok()) break;
      woke += static_cast<int>(*n);
    }
  });
  const BYTE packet[] = {0x45, 0, 0, 20};
  s.inject(session, packet, sizeof packet);
  // Polls up to 500 times at 10 ms, about five seconds, for the reader to count the packet.
  for (int i = 0; i < 500 && woke == 0; ++i) Sleep(10);
  EXPECT_EQ(woke, 1);
  tun->Close();  // ends the waiting reader
  waiter.join();
  EXPECT_EQ(s.sessions_open(), 0);
}

TEST(WintunTun, WritesGoOutInOrderAndAFullRingDrops) {
  StandIn s;
  auto tun = MakeTun();
  ASSERT_TRUE(tun);
  void* session = s.last_session();
  Buffers b(4);
  for (size_t i = 0; i < 4; ++i) {
    // Packet i is 100 + i bytes of 'a' + i; for example, packet 2 is 102 bytes of 'c'.
    b.pkts[i].len = 100 + i;
    std::memset(b.pkts[i].data(), 'a' + static_cast<int>(i), b.pkts[i].len);
  }
  ASSERT_TRUE(tun->Write(b.pkts).ok());
  BYTE out[2000];
  for (size_t i = 0; i < 4; ++i) {
    DWORD n = s.take(session, out, sizeof out);
    ASSERT_EQ(n, 100 + i);
    EXPECT_EQ(out[0], 'a' + i);
    EXPECT_EQ(out[n - 1], 'a' + i);
  }
  EXPECT_EQ(s.take(session, out, sizeof out), 0u);

  s.set_send_room(session, 2);
  ASSERT_TRUE(tun->Write(b.pkts).ok()) << "a full ring drops, as a full queue does";
  EXPECT_EQ(tun->dropped(), 2u);
  // Only the first two packets, of 100 and 101 bytes, reached the ring.
  EXPECT_EQ(s.take(session, out, sizeof out), 100u);
  EXPECT_EQ(s.take(session, out, sizeof out), 101u);
  EXPECT_EQ(s.take(session, out, sizeof out), 0u);
}

}  // namespace
}  // namespace device
