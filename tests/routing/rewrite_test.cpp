/*
 * Tests RewriteAllowedIPs, which removes every AllowedIPs line from each [Peer] section and puts
 * new ones right after the header. The new lines hold the given prefixes, at most per_line to a
 * line, followed by ::/0 when IPv6 is on. It relies on splitSections, which cuts the text at
 * header lines, sectionIs, which matches a header, and isAllowedIPsLine, which spots the key; each
 * of these is also tested alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing/internal.h"
#include "routing/routing.h"

namespace routing {
namespace {

using ::testing::ElementsAre;

const std::vector<Ipv4Prefix> kTwo = {Ipv4Prefix{0x01000000u, 8}, Ipv4Prefix{0x02000000u, 7}};

// The per-line limit defaults to 200, the same value that a zero or negative limit falls back to.
std::string Rewrite(std::string_view config, const std::vector<Ipv4Prefix>& allowed, bool ipv6 = true, int per_line = 200) {
  auto r = RewriteAllowedIPs(config, allowed, ipv6, per_line);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

TEST(RewriteAllowedIPs, ReplacesPeerAllowedIPsAndLeavesInterfaceAlone) {
  const std::string interface_part =
      "[Interface]\n"
      "PrivateKey = cGFzc3dvcmQ=\n"
      "Address = 10.8.0.2/32\n"
      "AllowedIPs = 192.0.2.0/24\n"  // not a peer section: kept
      "DNS = 1.1.1.1\n"
      "\n";
  const std::string config = interface_part +
                             "[Peer]\n"
                             "PublicKey = a2V5\n"
                             "AllowedIPs = 0.0.0.0/0, ::/0\n"
                             "Endpoint = 203.0.113.1:51820\n";
  // Only the peer changes: the new lines lead its body, followed by its other lines in their
  // order, and the interface's AllowedIPs stays.
  EXPECT_EQ(Rewrite(config, kTwo, true), interface_part +
                                             "[Peer]\n"
                                             "AllowedIPs = 1.0.0.0/8, 2.0.0.0/7\n"
                                             "AllowedIPs = ::/0\n"
                                             "PublicKey = a2V5\n"
                                             "Endpoint = 203.0.113.1:51820\n");
  // With IPv6 off, no ::/0 line is added.
  EXPECT_EQ(Rewrite(config, kTwo, false), interface_part +
                                              "[Peer]\n"
                                              "AllowedIPs = 1.0.0.0/8, 2.0.0.0/7\n"
                                              "PublicKey = a2V5\n"
                                              "Endpoint = 203.0.113.1:51820\n");
}

TEST(RewriteAllowedIPs, EveryPeerGetsTheLinesAndLosesItsOwnWhereverTheyStand) {
  const std::string config =
      "# generated\n"
      "\n"
      "[Interface]\n"
      "PrivateKey = k\n"
      "  [ peer ]  \n"
      "PublicKey = one\n"
      "Endpoint = 203.0.113.1:1\n"
      "\tallowedips\t= 10.0.0.0/8\n"
      "AllowedIPsX = kept\n"
      "AllowedIPs\n"
      "PersistentKeepalive = 25\n"
      "ALLOWEDIPS=::/0\n"
      "[Obfs]\n"
      "AllowedIPs = 1.1.1.1/32\n"
      "[PEER]\n"
      "AllowedIPs = 0.0.0.0/0\n"
      "PublicKey = two";
  // Blanks around a header are trimmed, but not those inside the brackets. The key is dropped in
  // any case and spacing, while AllowedIPsX and a bare AllowedIPs without an equals sign stay. The
  // [Obfs] section is left as it is, and a missing final newline is added.
  EXPECT_EQ(Rewrite(config, kTwo, true),
            "# generated\n"
            "\n"
            "[Interface]\n"
            "PrivateKey = k\n"
            "[ peer ]\n"
            "AllowedIPs = 1.0.0.0/8, 2.0.0.0/7\n"
            "AllowedIPs = ::/0\n"
            "PublicKey = one\n"
            "Endpoint = 203.0.113.1:1\n"
            "AllowedIPsX = kept\n"
            "AllowedIPs\n"
            "PersistentKeepalive = 25\n"
            "[Obfs]\n"
            "AllowedIPs = 1.1.1.1/32\n"
            "[PEER]\n"
            "AllowedIPs = 1.0.0.0/8, 2.0.0.0/7\n"
            "AllowedIPs = ::/0\n"
            "PublicKey = two\n");
}

TEST(RewriteAllowedIPs, CRLFBodyLinesKeepCRHeadersAndNewLinesDoNot) {
  const std::string config =
      "[Interface]\r\n"
      "Address = 10.8.0.2/32\r\n"
      "\r\n"
      "[Peer]\r\n"
      "PublicKey = k\r\n"
      "AllowedIPs = 0.0.0.0/0\r\n"
      "Endpoint = 203.0.113.1:51820\r\n";
  // Text is split on the newline only, so kept body lines keep their carriage return, while
  // rewritten headers and new lines end with a bare newline.
  EXPECT_EQ(Rewrite(config, kTwo, true),
            "[Interface]\n"
            "Address = 10.8.0.2/32\r\n"
            "\r\n"
            "[Peer]\n"
            "AllowedIPs = 1.0.0.0/8, 2.0.0.0/7\n"
            "AllowedIPs = ::/0\n"
            "PublicKey = k\r\n"
            "Endpoint = 203.0.113.1:51820\r\n");
}

TEST(RewriteAllowedIPs, SplitsLongListsIntoLinesOfPerLinePrefixes) {
  std::vector<Ipv4Prefix> allowed;
  for (uint32_t i = 0; i < 450; ++i) allowed.push_back(Ipv4Prefix{0x01000000u + (i << 8), 24});
  // Counts the slashes on each AllowedIPs line, which gives its number of prefixes.
  auto counts = [](const std::string& text) {
    std::vector<size_t> out;
    size_t pos = 0;
    while ((pos = text.find("AllowedIPs = ", pos)) != std::string::npos) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      out.push_back(static_cast<size_t>(std::count(line.begin(), line.end(), '/')));
      pos = end;
    }
    return out;
  };
  std::string out = Rewrite("[Peer]\nPublicKey = k\n", allowed, false, 200);
  EXPECT_THAT(counts(out), ElementsAre(200u, 200u, 50u));
  EXPECT_EQ(Rewrite("[Peer]\nPublicKey = k\n", allowed, false, 0), out);
  EXPECT_EQ(Rewrite("[Peer]\nPublicKey = k\n", allowed, false, -5), out);
  // Prefixes follow one another across the line breaks, in order.
  EXPECT_NE(out.find("1.0.199.0/24\nAllowedIPs = 1.0.200.0/24, 1.0.201.0/24"), std::string::npos);
  EXPECT_NE(out.find(", 1.1.193.0/24\nPublicKey = k\n"), std::string::npos);
  EXPECT_THAT(counts(Rewrite("[Peer]\n", kTwo, false, 1)), ElementsAre(1u, 1u));
}

TEST(RewriteAllowedIPs, Errors) {
  // Neither "[]" nor "[Peers]" counts as a peer header.
  auto no_peer = RewriteAllowedIPs("[Interface]\nAllowedIPs = 0.0.0.0/0\n[]\n[Peers]\n", kTwo, true, 200);
  ASSERT_FALSE(no_peer.ok());
  EXPECT_EQ(no_peer.error().message(), "no [Peer] section found in config");
  auto empty_text = RewriteAllowedIPs("", kTwo, true, 200);
  ASSERT_FALSE(empty_text.ok());
  EXPECT_EQ(empty_text.error().message(), "no [Peer] section found in config");
  // The empty list is refused before the text is looked at.
  for (std::string_view text : {"", "[Peer]\n", "no sections at all"}) {
    auto r = RewriteAllowedIPs(text, {}, true, 200);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no V4Prefixes given");
  }
}

TEST(SplitSections, HeadersBodiesAndLineEnds) {
  // Text before the first header forms a section with an empty header, and "[]" is body text, not
  // a header.
  auto sections = splitSections("top\n[]\n [A] \r\nx\r\n\n[B]\n[C]\ny");
  ASSERT_EQ(sections.size(), 4u);
  EXPECT_EQ(sections[0].header, "");
  EXPECT_THAT(sections[0].body, ElementsAre("top", "[]"));
  EXPECT_EQ(sections[1].header, "[A]");
  // Headers are trimmed, body lines keep their carriage return, and a blank line stays in the
  // body.
  EXPECT_THAT(sections[1].body, ElementsAre("x\r", ""));
  EXPECT_EQ(sections[2].header, "[B]");
  EXPECT_TRUE(sections[2].body.empty());
  EXPECT_THAT(sections[3].body, ElementsAre("y"));

  EXPECT_TRUE(splitSections("").empty());
  // A final newline ends the last line without adding an empty one; a second newline does add one.
  EXPECT_THAT(splitSections("a\n")[0].body, ElementsAre("a"));
  EXPECT_THAT(splitSections("a\n\n")[0].body, ElementsAre("a", ""));
  EXPECT_THAT(splitSections("\n")[0].body, ElementsAre(""));
}

TEST(SectionIs, BracketsBlanksAndCase) {
  // Both brackets are required; blanks inside them are trimmed and case is ignored, but a blank
  // within the name stops the match.
  for (std::string_view h : {"[Peer]", "[ peer ]", "[PEER]", "[\tPeer ]"}) EXPECT_TRUE(sectionIs(h, "Peer")) << h;
  for (std::string_view h : {"[Peers]", "Peer", "[Peer", "Peer]", "[]", "[", "", "[Pe er]"})
    EXPECT_FALSE(sectionIs(h, "Peer")) << h;
}

TEST(IsAllowedIPsLine, KeyThenEquals) {
  // The key comes after optional leading blanks, then optional blanks, then an equals sign. A
  // leading carriage return or any other extra character breaks the match.
  for (std::string_view l : {"AllowedIPs = 0.0.0.0/0", "allowedips=", " \tALLOWEDIPS \t = x", "AllowedIPs=\r"})
    EXPECT_TRUE(isAllowedIPsLine(l)) << l;
  for (std::string_view l : {"AllowedIPs", "AllowedIPs ", "AllowedIP = x", "AllowedIPsX = x", "# AllowedIPs = x",
                             "\rAllowedIPs = x", "", "Allowed IPs = x", "AllowedIPs : x"})
    EXPECT_FALSE(isAllowedIPsLine(l)) << l;
}

}  // namespace
}  // namespace routing
