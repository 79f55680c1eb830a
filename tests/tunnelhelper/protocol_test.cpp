/*
 * Tests the helper's wire protocol. CommandReader must join configuration parts and a start, stop
 * or status command into a Request, and refuse each malformed frame. EncodeEvent and ParseEvent
 * must round-trip each event kind and refuse malformed text. The parameterized reader cases feed
 * their frames in order and judge only the result of the last one. A refused case also proves that
 * the reader dropped whatever configuration it had collected. Frames come from EncodeCommand; the
 * size arithmetic below counts one byte of each frame as the kind and the rest as payload.
 */
#include "tunnelhelper/protocol.h"

#include <gtest/gtest.h>

namespace tunnelhelper {
namespace {

std::string Cmd(CommandKind k, std::string_view p = {}) { return EncodeCommand(k, p); }

struct ReaderCase {
  const char* name;
  std::vector<std::string> frames;
  std::string error;          // of the last frame; empty: accepted
  CommandKind kind = CommandKind::kStatus;
  std::string config, tunnel; // of the request the last frame completes
};
// Test names and failure messages show the case by its name.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class Reader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, Case) {
  const auto& c = GetParam();
  CommandReader r;
  // The result starts as accepted with no request, so a refused frame anywhere but last would be
  // overwritten and never noticed.
  base::Result<std::optional<Request>> last = std::optional<Request>();
  for (const auto& f : c.frames) last = r.Feed(f);
  if (!c.error.empty()) {
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().message(), "refused command: " + c.error);
    // Nothing refused leaves a pile behind: a start right after has no configuration.
    auto after = r.Feed(Cmd(CommandKind::kStartAwg, "t"));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message(), "refused command: no configuration");
    return;
  }
  ASSERT_TRUE(last.ok()) << last.error().message();
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->kind, c.kind);
  EXPECT_EQ((*last)->config, c.config);
  EXPECT_EQ((*last)->tunnel_name, c.tunnel);
}

// Parts are joined byte for byte, for example "[Inter" + "face]\n". A kMaxFrame-byte payload with
// its kind is one byte too many. Tunnel names must be 1 to 64 bytes with no '/' or NUL. Stop,
// status and the VLESS start carry no payload. A part left pending before a stop is refused. 'H',
// an event kind, is not accepted as a command.
INSTANTIATE_TEST_SUITE_P(
    Frames, Reader,
    ::testing::Values(
        ReaderCase{"StartAwgJoinsTheParts", {Cmd(CommandKind::kConfigPart, "[Inter"), Cmd(CommandKind::kConfigPart, "face]\n"), Cmd(CommandKind::kStartAwg, "brenvoapp-tunnel")}, "", CommandKind::kStartAwg, "[Interface]\n", "brenvoapp-tunnel"},
        ReaderCase{"StartVless", {Cmd(CommandKind::kConfigPart, "{}"), Cmd(CommandKind::kStartVless)}, "", CommandKind::kStartVless, "{}", ""},
        ReaderCase{"Stop", {Cmd(CommandKind::kStop)}, "", CommandKind::kStop, "", ""},
        ReaderCase{"Status", {Cmd(CommandKind::kStatus)}, "", CommandKind::kStatus, "", ""},
        ReaderCase{"Empty", {""}, "empty frame"},
        ReaderCase{"UnknownKind", {"Zx"}, "unknown kind"},
        ReaderCase{"EventKindFromTheProgram", {"H"}, "unknown kind"},
        ReaderCase{"TooLong", {Cmd(CommandKind::kConfigPart, std::string(kMaxFrame, 'a'))}, "frame too long"},
        ReaderCase{"EmptyPart", {Cmd(CommandKind::kConfigPart)}, "empty configuration part"},
        ReaderCase{"StartWithoutConfiguration", {Cmd(CommandKind::kStartAwg, "t")}, "no configuration"},
        ReaderCase{"VlessWithoutConfiguration", {Cmd(CommandKind::kStartVless)}, "no configuration"},
        ReaderCase{"NameWithSlash", {Cmd(CommandKind::kConfigPart, "x"), Cmd(CommandKind::kStartAwg, "a/b")}, "invalid tunnel name"},
        ReaderCase{"NameTooLong", {Cmd(CommandKind::kConfigPart, "x"), Cmd(CommandKind::kStartAwg, std::string(65, 'a'))}, "invalid tunnel name"},
        ReaderCase{"EmptyName", {Cmd(CommandKind::kConfigPart, "x"), Cmd(CommandKind::kStartAwg)}, "invalid tunnel name"},
        ReaderCase{"NameWithNul", {Cmd(CommandKind::kConfigPart, "x"), Cmd(CommandKind::kStartAwg, std::string("a\0b", 3))}, "invalid tunnel name"},
        ReaderCase{"StopWithPayload", {Cmd(CommandKind::kStop, "x")}, "unexpected payload"},
        ReaderCase{"StopAfterAPart", {Cmd(CommandKind::kConfigPart, "x"), Cmd(CommandKind::kStop)}, "configuration without a start"},
        ReaderCase{"VlessWithPayload", {Cmd(CommandKind::kConfigPart, "x"), Cmd(CommandKind::kStartVless, "y")}, "unexpected payload"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reader, RefusesAConfigurationOverTheLimitAndForgetsIt) {
  CommandReader r;
  // Each frame holds kMaxFrame - 1 payload bytes plus the kind byte, the largest frame accepted,
  // so only the configuration limit can stop the loop.
  std::string part = Cmd(CommandKind::kConfigPart, std::string(kMaxFrame - 1, '#'));
  size_t total = 0;
  base::Result<std::optional<Request>> last = std::optional<Request>();
  // Feeds parts until the first refusal; total includes the payload of the refused part.
  while (last.ok()) {
    last = r.Feed(part);
    total += part.size() - 1;
  }
  // The refusal must come on exactly the part that crosses kMaxConfig: the total is over the limit
  // with that part and at or under it without.
  EXPECT_GT(total, kMaxConfig);
  EXPECT_LE(total - (part.size() - 1), kMaxConfig);
  EXPECT_EQ(last.error().message(), "refused command: configuration too long");
  // The oversized configuration is forgotten, so a start right after finds none.
  EXPECT_FALSE(r.Feed(Cmd(CommandKind::kStartAwg, "t")).ok());
}

TEST(Events, RoundTripAndStrictReading) {
  // Each of the six events sets the fields its kind uses; the loop compares every field so nothing
  // set is lost or invented.
  std::vector<Event> events(6);
  events[0] = {.kind = EventKind::kHello, .text = ""};
  events[1] = {.kind = EventKind::kResult, .text = "tunnel is already running"};
  events[2] = {.kind = EventKind::kAdapter, .number = 17};
  events[3] = {.kind = EventKind::kExit, .number = 2};
  events[4] = {.kind = EventKind::kLog, .text = "Startup complete", .prefix = "[brenvoapp-tunnel] "};
  events[5] = {.kind = EventKind::kStatus, .number = 9, .running = true, .adapter = true};
  for (const auto& e : events) {
    auto back = ParseEvent(EncodeEvent(e));
    ASSERT_TRUE(back.ok()) << EncodeEvent(e);
    EXPECT_EQ(back->kind, e.kind);
    EXPECT_EQ(back->text, e.text);
    EXPECT_EQ(back->prefix, e.prefix);
    EXPECT_EQ(back->number, e.number);
    EXPECT_EQ(back->running, e.running);
    EXPECT_EQ(back->adapter, e.adapter);
  }
  // A core log event carries a level field that the loop does not compare, so it is checked on its
  // own.
  auto core = ParseEvent(EncodeEvent({.kind = EventKind::kCoreLog, .text = "[TUN] up", .level = 3}));
  ASSERT_TRUE(core.ok());
  EXPECT_EQ(core->level, 3);
  EXPECT_EQ(core->text, "[TUN] up");
  // Empty input, a kind without its data, a negative number, 4294967296 (one past the 32-bit
  // range), trailing junk, a missing separator, malformed status fields and an unknown kind must
  // all be refused rather than read leniently.
  for (std::string bad : {"", "i", "i-1", "i4294967296", "x12a", "lno separator", "m", "mx", "S1", "S21", "S11", "?"})
    EXPECT_FALSE(ParseEvent(bad).ok()) << bad;
}

}  // namespace
}  // namespace tunnelhelper
