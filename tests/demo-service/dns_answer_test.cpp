// The demo resolver's answers, message by message.
#include <gtest/gtest.h>

#include <string>

#include "dns_answer.h"

namespace {

// Maps the one demo name to its address. Lookups match it regardless of letter case, as the cases
// below show.
const demo::DnsNames kNames = {{"demo.brenvo.test", "198.51.100.10"}};

// A standard query (recursion desired) for `name` of `type`, class IN.
std::string Query(const std::string& name, uint16_t type, const std::string& trailer = "") {
  // The fixed 12-byte header, whose bytes the cases below patch one at a time.
  std::string q("\xab\xcd\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  size_t start = 0;
  // Each dot-separated label is written as a length byte followed by its text. For
  // demo.brenvo.test that is 1+4, 1+6 and 1+4 bytes, and the terminating zero makes 18. An empty
  // name skips the loop and encodes the root.
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start) + name.substr(start, dot - start);
    start = dot + 1;
  }
  q += '\0';
  // The type goes in big-endian order. For example, 28 becomes the bytes 0x00 and 0x1C.
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xFF);
  q += std::string("\x00\x01", 2);
  // The trailer follows the question unchanged; the EDNS case uses it for an additional record.
  return q + trailer;
}

TEST(DnsAnswer, AnswersTheDemoNamesAndRefusesTheRest) {
  struct Case {
    const char* what;
    std::string query;
    int rcode;      // -1: no reply at all
    int answers;
  };
  const std::string edns("\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00", 11);
  std::string two_questions = Query("demo.brenvo.test", 1);
  // Byte 5 is the low byte of the question count, so the header now announces two questions while
  // only one follows.
  two_questions[5] = 2;
  std::string reply_message = Query("demo.brenvo.test", 1);
  // Overwrites the flags byte of the query so the message claims to be a reply.
  reply_message[2] = '\x81';
  std::string pointer = Query("demo.brenvo.test", 1);
  // Byte 12 is the first label's length. 0xC0 there starts a compression pointer instead of a
  // label.
  pointer[12] = '\xc0';
  // The full query is 34 bytes: 12 of header, 18 of name, 2 of type and 2 of class. Cutting at 20
  // ends inside the name, and cutting at 31 leaves one byte of the type.
  const Case cases[] = {
      {"A of a demo name", Query("demo.brenvo.test", 1), 0, 1},
      {"letter case does not matter", Query("Demo.BRENVO.test", 1), 0, 1},
      {"an additional EDNS record is not answered", Query("demo.brenvo.test", 1, edns), 0, 1},
      {"AAAA of a demo name: no records", Query("demo.brenvo.test", 28), 0, 0},
      {"another name", Query("example.com", 1), 3, 0},
      {"the root", Query("", 1), 3, 0},
      {"two questions", two_questions, -1, 0},
      {"a reply", reply_message, -1, 0},
      {"a compression pointer in the question", pointer, -1, 0},
      {"cut in the name", Query("demo.brenvo.test", 1).substr(0, 20), -1, 0},
      {"cut in the type", Query("demo.brenvo.test", 1).substr(0, 31), -1, 0},
      {"shorter than a header", std::string("\x01\x02\x03", 3), -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty string is how DnsAnswer declines to reply.
    std::string r = demo::DnsAnswer(c.query, kNames);
    if (c.rcode < 0) {
      EXPECT_EQ(r, "");
      continue;
    }
    ASSERT_GE(r.size(), 12u);
    EXPECT_EQ(r.substr(0, 2), "\xab\xcd");                   // the query's id
    EXPECT_EQ(static_cast<uint8_t>(r[2]), 0x81);             // a reply, recursion desired kept
    EXPECT_EQ(static_cast<uint8_t>(r[3]), 0x80 | c.rcode);   // recursion available, the code
    EXPECT_EQ(r[7], c.answers);
    EXPECT_EQ(r[11], 0);  // no additional records
    if (c.answers) {
      // The single answer record is expected to end the reply.
      EXPECT_EQ(r.substr(r.size() - 16), std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc6\x33\x64\x0a", 16));
    }
  }
}

}  // namespace
