/*
 * Tests LoadCountries, which tries mirror bases in order for "<product>/desktop/country-list.json"
 * and falls back to BuiltInCountries when no mirror yields a document that decodes. Results are
 * compared as marshalled JSON text, so an absent list ("null") and an empty one ("[]") are told
 * apart. The MirrorChain fixture serves two loopback mirrors, a_ and b_, from per-mirror path
 * maps. It records each request in a mutex-guarded log, so a test can check both the answer and
 * which mirrors were asked, in what order. Each chain ends with an address where no mirror
 * answers.
 */
#include "core/countries/countries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "base/mutex.h"
#include "http/client.h"
#include "http/loopback_server.h"

namespace {

using namespace std::chrono_literals;
using core::countries::LoadCountries;
using testing_http::Gate;
using testing_http::LoopbackServer;

// Used as a mirror that never answers, so LoadCountries has to move past it to the next base or
// the built-in list.
const std::string kClosed = "http://127.0.0.1:1/";

// The 35 countries of olvenra, as they must reach the page.
const char* const kOlvenraJSON =
    R"([{"country_label":"🇦🇪 ОАЭ","iso_country_code":"AE"},{"country_label":"🇦🇲 Армения","iso_country_code":"AM"},)"
    R"({"country_label":"🇦🇹 Австрия","iso_country_code":"AT"},{"country_label":"🇦🇺 Австралия","iso_country_code":"AU"},)"
    R"({"country_label":"🇧🇪 Бельгия","iso_country_code":"BE"},{"country_label":"🇧🇬 Болгария","iso_country_code":"BG"},)"
    R"({"country_label":"🇧🇷 Бразилия","iso_country_code":"BR"},{"country_label":"🇨🇦 Канада","iso_country_code":"CA"},)"
    R"({"country_label":"🇨🇭 Швейцария","iso_country_code":"CH"},{"country_label":"🇨🇿 Чехия","iso_country_code":"CZ"},)"
    R"({"country_label":"🇩🇪 Германия","iso_country_code":"DE"},{"country_label":"🇩🇰 Дания","iso_country_code":"DK"},)"
    R"({"country_label":"🇪🇪 Эстония","iso_country_code":"EE"},{"country_label":"🇪🇸 Испания","iso_country_code":"ES"},)"
    R"({"country_label":"🇫🇮 Финляндия","iso_country_code":"FI"},{"country_label":"🇫🇷 Франция","iso_country_code":"FR"},)"
    R"({"country_label":"🇬🇧 Великобритания","iso_country_code":"GB"},{"country_label":"🇬🇪 Грузия","iso_country_code":"GE"},)"
    R"({"country_label":"🇭🇰 Гонконг","iso_country_code":"HK"},{"country_label":"🇭🇺 Венгрия","iso_country_code":"HU"},)"
    R"({"country_label":"🇮🇪 Ирландия","iso_country_code":"IE"},{"country_label":"🇮🇱 Израиль","iso_country_code":"IL"},)"
    R"({"country_label":"🇮🇹 Италия","iso_country_code":"IT"},{"country_label":"🇯🇵 Япония","iso_country_code":"JP"},)"
    R"({"country_label":"🇰🇿 Казахстан","iso_country_code":"KZ"},{"country_label":"🇱🇻 Латвия","iso_country_code":"LV"},)"
    R"({"country_label":"🇳🇱 Нидерланды","iso_country_code":"NL"},{"country_label":"🇳🇴 Норвегия","iso_country_code":"NO"},)"
    R"({"country_label":"🇵🇱 Польша","iso_country_code":"PL"},{"country_label":"🇷🇴 Румыния","iso_country_code":"RO"},)"
    R"({"country_label":"🇷🇸 Сербия","iso_country_code":"RS"},{"country_label":"🇸🇬 Сингапур","iso_country_code":"SG"},)"
    R"({"country_label":"🇹🇷 Турция","iso_country_code":"TR"},{"country_label":"🇺🇦 Украина","iso_country_code":"UA"},)"
    R"({"country_label":"🇺🇸 США","iso_country_code":"US"}])";

// Comparing text rather than structs makes an absent list ("null") differ from an empty one
// ("[]").
std::string AsJSON(const core::countries::CountryList& list) { return base::json::Marshal(list); }

// Every base fails, so each product gets its built-in answer: 35 entries for one key, an empty
// list for two, no list at all for brenvoapp, and none for a key that differs only in case.
TEST(Countries, BuiltInListsWhenNoMirrorAnswers) {
  // Three copies of the dead base, so the built-in answer is reached only after all three attempts
  // fail.
  const std::vector<std::string> bases = {kClosed, kClosed, kClosed};
  EXPECT_EQ(AsJSON(LoadCountries(base::Context::Background(), "olvenra", bases)), kOlvenraJSON);
  EXPECT_EQ(AsJSON(LoadCountries(base::Context::Background(), "ferrow", bases)), "[]");
  EXPECT_EQ(AsJSON(LoadCountries(base::Context::Background(), "tarvix", bases)), "[]");
  EXPECT_EQ(AsJSON(LoadCountries(base::Context::Background(), "brenvoapp", bases)), "null");
  EXPECT_EQ(AsJSON(LoadCountries(base::Context::Background(), "Olvenra", bases)), "null");  // exact match only
}

class MirrorChain : public testing::Test {
 protected:
  void SetUp() override {
    // Both servers share one handler shape; m tells them apart and chooses both the log prefix and
    // the document map that answers.
    for (auto* m : {&a_, &b_}) {
      // The pattern matches any path, so every request is logged, including those that end in 404.
      m->server().Get(R"(/(.*))", [this, m](const httplib::Request& req, httplib::Response& res) {
        {
          // Handlers run on server threads, so the log is written under mu_, and Log() copies it
          // under the same lock.
          base::MutexLock lk(mu_);
          log_.push_back((m == &a_ ? "a" : "b") + req.path);
        }
        // The test body writes the document maps only between LoadCountries calls.
        auto& docs = m == &a_ ? a_docs_ : b_docs_;
        auto it = docs.find(req.path);
        // A path with no document gets a 404, which LoadCountries treats as a failed mirror before
        // moving on.
        if (it == docs.end()) {
          res.status = 404;
          res.set_content("not found", "text/plain");
          return;
        }
        res.set_content(it->second, "application/json");
      });
      m->Start();
    }
  }
  // Idle connections kept by the default client would hold the servers' stop for seconds.
  void TearDown() override { http::DefaultClient()->CloseIdleConnections(); }
  // The order is a, b, then the dead address; each base ends in "/" because the document path is
  // appended to it.
  std::vector<std::string> Bases() const { return {a_.url() + "/", b_.url() + "/", kClosed}; }
  std::vector<std::string> Log() {
    base::MutexLock lk(mu_);
    return log_;
  }

  LoopbackServer a_, b_;
  std::map<std::string, std::string> a_docs_, b_docs_;
  base::Mutex mu_;
  // Entries are the mirror letter followed by the request path, e.g.
  // "a/brenvoapp/desktop/country-list.json".
  std::vector<std::string> log_ GUARDED_BY(mu_);
};

TEST_F(MirrorChain, FirstDocumentThatLoadsWins) {
  // The extra "x" field is ignored; only the countries array reaches the result.
  b_docs_["/brenvoapp/desktop/country-list.json"] = R"({"countries":[{"country_label":"NL","iso_country_code":"NL"}],"x":1})";
  // a: 404, b: the list.
  EXPECT_EQ(AsJSON(LoadCountries(base::Context::Background(), "brenvoapp", Bases())),
            R"([{"country_label":"NL","iso_country_code":"NL"}])");
  // a was asked first and gave 404, then b answered, so the chain stopped at b.
  EXPECT_EQ(Log(), (std::vector<std::string>{"a/brenvoapp/desktop/country-list.json", "b/brenvoapp/desktop/country-list.json"}));

  // A document that does not decode passes on too.
  a_docs_["/brenvoapp/desktop/country-list.json"] = R"({"countries":"NL"})";
  // a now answers, but its countries field is a string, so decoding fails and b's list is used
  // instead.
  EXPECT_EQ(AsJSON(LoadCountries(base::Context::Background(), "brenvoapp", Bases())),
            R"([{"country_label":"NL","iso_country_code":"NL"}])");

  // A null or absent list ends the chain with no list, and an empty one with an empty list.
  for (auto [doc, want] : {std::pair{R"({"countries":null})", "null"}, {R"({})", "null"}, {R"({"countries":[]})", "[]"}}) {
    a_docs_["/brenvoapp/desktop/country-list.json"] = doc;
    // The base turns the request into "/brenvoapp-x/olvenra/desktop/country-list.json", which has
    // no document, so the 404 leads to the built-in list.
    EXPECT_EQ(AsJSON(LoadCountries(base::Context::Background(), "olvenra", {a_.url() + "/brenvoapp-x/"})),
              AsJSON(core::countries::BuiltInCountries("olvenra")));  // a wrong address falls back
    // a's document decodes, so its null, absent or empty list is final even though b still holds a
    // list.
    EXPECT_EQ(AsJSON(LoadCountries(base::Context::Background(), "brenvoapp", Bases())), want) << doc;
  }
}

TEST_F(MirrorChain, DeadlineComesFromTheCallersContext) {
  LoopbackServer slow;
  Gate gate;
  // The handler blocks until the gate opens at the end of the test, so this request can only end
  // when the caller gives up.
  slow.server().Get("/brenvoapp/desktop/country-list.json", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content(R"({"countries":[]})", "application/json");
  });
  slow.Start();
  b_docs_["/brenvoapp/desktop/country-list.json"] = R"({"countries":[{"country_label":"x","iso_country_code":"X"}]})";
  // The 300ms deadline is the only limit on the whole chain.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto list = LoadCountries(ctx, "brenvoapp", {slow.url() + "/", b_.url() + "/"});
  // The slow mirror is given up when the caller's deadline passes; the next one is tried with the
  // same (expired) deadline and fails too, so the built-in answer stands.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The built-in answer for brenvoapp is "null", so b's list with "X" is never returned.
  EXPECT_EQ(AsJSON(list), "null");
  // The handler is still blocked; opening the gate lets it return, so slow can stop when it leaves
  // scope.
  cancel();
  gate.Open();
}

TEST(Countries, FlagLabel) {
  // The expected text is the escaped UTF-8 bytes, then a space, then the name.
  EXPECT_EQ(core::countries::FlagLabel("AE", "ОАЭ"), "\xF0\x9F\x87\xA6\xF0\x9F\x87\xAA ОАЭ");
  auto list = core::countries::BuiltInCountries("olvenra");
  ASSERT_TRUE(list);
  // The same 35 entries as kOlvenraJSON, from "AE" first to "US" last.
  ASSERT_EQ(list->size(), 35u);
  EXPECT_EQ(list->front().CountryLabel, "🇦🇪 ОАЭ");
  EXPECT_EQ(list->back().ISOCountryCode, "US");
}

}  // namespace
