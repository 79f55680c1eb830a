/*
 * Tests LoadFAQConfig, which tries mirror bases in order for "<product>/desktop/help-config.json"
 * and falls back to a built-in config per product. Results are compared as marshalled JSON.
 */
#include "core/faq/faq.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "http/client.h"
#include "http/loopback_server.h"

namespace {

using core::faq::LoadFAQConfig;
using testing_http::LoopbackServer;

// No base answers, so every call ends with the built-in config.
const std::vector<std::string> kUnreachable = {"http://127.0.0.1:1/", "http://127.0.0.1:1/", "http://127.0.0.1:1/"};

TEST(FAQ, BuiltInContent) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(base::json::Marshal(LoadFAQConfig(ctx, "ferrow", kUnreachable)),
            R"({"main_description":"Собрали ответы на самые частые вопросы. Если вы не нашли свой — напишите нам в службу поддержки.","topics":[]})");
  EXPECT_EQ(base::json::Marshal(LoadFAQConfig(ctx, "tarvix", kUnreachable)), R"({"main_description":"","topics":[]})");
  // brenvoapp's built-in topics are absent ("null"), while the other two products have an empty
  // list.
  EXPECT_EQ(base::json::Marshal(LoadFAQConfig(ctx, "brenvoapp", kUnreachable)), R"({"main_description":"","topics":null})");
}

TEST(FAQ, MirrorDocument) {
  LoopbackServer broken, good;
  // topics is an object rather than a list, so decoding fails and the next mirror is tried.
  broken.server().Get("/ferrow/desktop/help-config.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"topics": {"id": "not a list"}})", "application/json");
  });
  good.server().Get("/ferrow/desktop/help-config.json", [](const httplib::Request&, httplib::Response& res) {
    // The unknown field is dropped from the result, and a null link is kept as null.
    res.set_content(R"({"main_description":"See https://help.example","unknown":true,"topics":[{"id":"t1","title":"Connecting",)"
                    R"("questions":[{"id":"q1","title":"Why?","type":"text","text":"Because.","link":null},)"
                    R"({"id":"q2","title":"Where?","type":"link","text":"Here","link":"https://x.example/?a=1&b=2"}]}]})",
                    "application/json");
  });
  broken.Start();
  good.Start();
  auto cfg = LoadFAQConfig(base::Context::Background(), "ferrow", {broken.url() + "/", good.url() + "/", "http://127.0.0.1:1/"});
  EXPECT_EQ(base::json::Marshal(cfg),
            R"({"main_description":"See https://help.example","topics":[{"id":"t1","title":"Connecting","questions":[)"
            R"({"id":"q1","title":"Why?","type":"text","text":"Because.","link":null},)"
            R"({"id":"q2","title":"Where?","type":"link","text":"Here","link":"https://x.example/?a=1\u0026b=2"}]}]})");
  // Idle kept-alive connections would otherwise delay the servers' stop.
  http::DefaultClient()->CloseIdleConnections();
}

}  // namespace
