#include "core/vpnkey/vpnkey.h"

#include <gtest/gtest.h>

#include <string>

#include "core/test_support.h"

namespace {

using core::vpnkey::Decode;
using testing_support::BigEndian32;
using testing_support::RawURLBase64;

// zlib at its best compression.
std::string Zlib(std::string_view data) { return testing_support::Zlib(data, 9); }

const std::string kJSON =
    R"({"api_endpoint":"https://api.example.net/","api_key":"pr-7f3a","config_version":2,"description":"Home","protocol":"awg"})";

// The usual form: the uncompressed length, then the zlib stream.
std::string Compressed(const std::string& json = kJSON) { return BigEndian32(uint32_t(json.size())) + Zlib(json); }

TEST(Decode, EveryEncodingGivesTheSameKey) {
  const std::string compressed = RawURLBase64(Compressed());
  const std::string zero_prefix = RawURLBase64(BigEndian32(0) + kJSON);
  const std::string plain = RawURLBase64(kJSON);
  std::string wrapped;  // a line break every 20 characters, CR LF style
  for (size_t i = 0; i < compressed.size(); i += 20) wrapped += compressed.substr(i, 20) + "\r\n";

  const std::string keys[] = {
      "vpn://" + compressed,
      compressed,
      "  \t vpn://" + compressed + " \n",
      "\r\nvpn://" + wrapped,
      "vpn://" + zero_prefix,
      zero_prefix,
      "vpn://" + plain,
      " " + plain + "\n",
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    auto k = Decode(key);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->APIEndpoint, "https://api.example.net/");
    EXPECT_EQ(k->APIKey, "pr-7f3a");
    EXPECT_EQ(k->ConfigVersion, 2);
    EXPECT_EQ(k->Description, "Home");
    EXPECT_EQ(k->Protocol, "awg");
  }

  // Only "api_key" is needed; unknown keys are ignored, keys match without regard to case.
  auto minimal = Decode("vpn://" + RawURLBase64(Compressed(R"({"API_KEY":"only-id","extra":[1,2]})")));
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->APIKey, "only-id");
  EXPECT_EQ(minimal->APIEndpoint, "");
}

TEST(Decode, FailuresAndTheirTexts) {
  std::string stream = Compressed();
  std::string bad_checksum = stream;
  bad_checksum.back() ^= 0x01;
  std::string corrupt = BigEndian32(1) + "\x78\x9c\xff\xff\xff\xff";
  // `want` is the whole text, or its start when it ends in "*" (the parser's own detail follows).
  struct Case {
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"", "empty key"},
      {" \r\n\t", "empty key"},
      {"vpn://", "empty key"},
      {"  vpn://\n", "empty key"},
      // Padding and the standard alphabet are not this encoding.
      {RawURLBase64("{\"api_key\":\"a\"}") + "=", "base64 decode: illegal base64 data at input byte 20"},
      {"vpn://ab+c", "base64 decode: illegal base64 data at input byte 2"},
      {"ab/c", "base64 decode: illegal base64 data at input byte 2"},
      {"VPN://" + RawURLBase64(kJSON), "base64 decode: illegal base64 data at input byte 3"},  // the prefix is lower case
      {"vpn:// " + RawURLBase64(kJSON), "base64 decode: illegal base64 data at input byte 0"},
      {"abcde", "base64 decode: illegal base64 data at input byte 4"},  // one character left over
      {"a", "base64 decode: illegal base64 data at input byte 0"},
      // A valid zlib header with a stream that breaks off or does not check out.
      {RawURLBase64(stream.substr(0, stream.size() - 9)), "decompress: unexpected EOF"},
      {RawURLBase64(stream.substr(0, 7)), "decompress: unexpected EOF"},
      {RawURLBase64(bad_checksum), "decompress: zlib: invalid checksum"},
      {RawURLBase64(corrupt), "decompress: flate: corrupt input before offset *"},
      // Plain JSON whose fifth and sixth bytes happen to form a zlib header ("x^") is taken for a stream.
      {RawURLBase64(R"({"abx^":1,"api_key":"k"})"), "decompress: flate: corrupt input before offset *"},
      // The payload must be a DecodedKey object.
      {RawURLBase64(BigEndian32(0)), "json parse: unexpected end of JSON input"},
      {RawURLBase64("xy"), "json parse: invalid character 'x' looking for beginning of value"},
      {RawURLBase64(BigEndian32(0) + R"(["api_key"])"),
       "json parse: json: cannot unmarshal array into Go value of type *"},
      {RawURLBase64(Compressed(R"({"api_key":"a","config_version":"2"})")),
       "json parse: json: cannot unmarshal string into Go struct field DecodedKey.config_version of type int64"},
      {RawURLBase64(Compressed(R"({"api_key":"a"} trailing)")), "json parse: invalid character *"},
      // Without an id the key is useless.
      {RawURLBase64(Compressed(R"({"api_endpoint":"https://x"})")), "api_key is missing in key"},
      {RawURLBase64(Compressed(R"({"api_key":""})")), "api_key is missing in key"},
      {RawURLBase64(Compressed("null")), "api_key is missing in key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto k = Decode(c.key);
    ASSERT_FALSE(k);
    if (c.want.ends_with('*')) EXPECT_TRUE(k.error().message().starts_with(c.want.substr(0, c.want.size() - 1))) << k.error().message();
    else EXPECT_EQ(k.error().message(), c.want);
  }
}

}  // namespace
