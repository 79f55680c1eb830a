/*
 * Checks that PrepareMihomoConfig turns a service envelope into the proxy core's JSON
 * configuration or into an exact error message, and that SanitizeTunnelName maps a product name to
 * an interface name. The envelope cases share one loop, which compares either the error text or
 * the prepared text byte for byte. The expected outputs show the rules the code keeps: the tun
 * block is always rewritten, keys come out sorted, and a server error with a non-empty code wins
 * over any data.
 */
#include "vless/prepare.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  const char* body;
  const char* want;  // the prepared configuration, or the error text
  // Selects which meaning want has: the error message when true, the prepared configuration when
  // false.
  bool error;
};

TEST(PrepareMihomoConfig, Envelopes) {
  const Case cases[] = {
      {"blank body", " \n\t ", "vless: empty response body", true},
      {"not JSON", "{", "vless: parse envelope: unexpected end of JSON input", true},
      {"server error wins over data", R"({"data":{"mihomo_config":{"a":1}},"error":{"code":"blocked","localized_message":"Заблокировано"}})",
       "vless: server error blocked: Заблокировано", true},
      {"empty code is no error", R"({"data":{"mihomo_config":{"mode":"rule"}},"error":{"code":"","localized_message":"x"}})",
       R"({"mode":"rule","tun":{"device":"brenvoapp-vless","enable":true,"stack":"gvisor"}})", false},
      {"no data", R"({"error":null})", "vless: envelope missing data.mihomo_config", true},
      {"data without config", R"({"data":{}})", "vless: envelope missing data.mihomo_config", true},
      {"null config counts as missing", R"({"data":{"mihomo_config":null}})", "vless: envelope missing data.mihomo_config", true},
      {"config as a string", R"({"data":{"mihomo_config":"port: 7890"}})",
       "vless: parse mihomo_config: json: cannot unmarshal string into Go value of type map[string]interface {}", true},
      {"config as a list", R"({"data":{"mihomo_config":[1]}})",
       "vless: parse mihomo_config: json: cannot unmarshal array into Go value of type map[string]interface {}", true},
      {"data of the wrong type", R"({"data":"x"})",
       "vless: parse envelope: json: cannot unmarshal string into Go struct field Envelope.data of type struct",
       true},
      {"tun rewritten, stack kept", R"({"data":{"mihomo_config":{"tun":{"enable":false,"device":"x","stack":"system","mtu":9000}}}})",
       R"({"tun":{"device":"brenvoapp-vless","enable":true,"mtu":9000,"stack":"system"}})", false},
      {"tun without stack gets gvisor", R"({"data":{"mihomo_config":{"tun":{"auto-route":true}}}})",
       R"({"tun":{"auto-route":true,"device":"brenvoapp-vless","enable":true,"stack":"gvisor"}})", false},
      {"tun of another type replaced", R"({"data":{"mihomo_config":{"tun":"on"}}})",
       R"({"tun":{"device":"brenvoapp-vless","enable":true,"stack":"gvisor"}})", false},
      {"keys sorted at every level, numbers through doubles, <>& escaped",
       R"({"data":{"mihomo_config":{"z":{"b":1.50,"a":[3,{"y":1e21,"x":-0.0000001}]},"port":7890,"name":"<a&b>"}}})",
       R"({"name":"\u003ca\u0026b\u003e","port":7890,"tun":{"device":"brenvoapp-vless","enable":true,"stack":"gvisor"},)"
       R"("z":{"a":[3,{"x":-1e-7,"y":1e+21}],"b":1.5}})",
       false},
  };
  for (const auto& c : cases) {
    // Every case passes the same tunnel name, so each prepared tun block expects device
    // "brenvoapp-vless".
    auto got = vless::PrepareMihomoConfig(c.body, "brenvoapp-vless");
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else {
      // gtest builds the streamed message only when the assertion fails, so error() is read only
      // when got holds no value.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(PrepareMihomoConfig, ServerErrorKeepsNoPayloadOfTheProxyCore) {
  // The code alone is enough to fail: there is no data, and the missing localized_message leaves
  // the text after ": " empty.
  auto got = vless::PrepareMihomoConfig(R"({"error":{"code":"request_deleted"}})", "n-vless");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "vless: server error request_deleted: ");
}

TEST(SanitizeTunnelName, Forms) {
  // Spaces are dropped and letters lowercased ("  Brenvo App " becomes "brenvoapp"). '_', '-' and
  // digits are kept. Input left with no usable character falls back to "mihomo", and "-vless" is
  // appended in every case.
  const std::pair<const char*, const char*> cases[] = {
      {"brenvoapp", "brenvoapp-vless"}, {"  Brenvo App ", "brenvoapp-vless"}, {"", "mihomo-vless"},
      {"   ", "mihomo-vless"},          {"Ä!*", "mihomo-vless"},             {"a_b-9", "a_b-9-vless"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vless::SanitizeTunnelName(in), want) << in;
}

}  // namespace
