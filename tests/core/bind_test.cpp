// The value rules of bound operations, on a small object whose methods return each kind of value.
#include "core/bind.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "tunnel/manager.h"

namespace core {
namespace {

// Record for testing field mapping. BRENVO_RECORD gives the JSON keys, and kOmitEmpty drops Link
// when it is empty, so Echo's output lacks it.
struct Pair {
  std::string PublicRequestID;
  bool LocalRoute = false;
  std::optional<std::string> Link;
  BRENVO_RECORD(Pair, BRENVO_FIELD(PublicRequestID, "public_request_id"), BRENVO_FIELD(LocalRoute, "local_route"),
                BRENVO_FIELD(Link, "link", base::record::kOmitEmpty))
};

// Each method returns a different kind of result, so the cases cover how bind::Call writes each
// one as JSON.
struct Bound {
  // Optional so that absent and empty differ: nullopt is written as null, while an empty vector is
  // written as [].
  std::optional<std::vector<int>> list;
  std::optional<std::map<std::string, std::string>> map;
  std::string last;

  std::optional<std::vector<int>> List() { return list; }
  std::optional<std::map<std::string, std::string>> Map() { return map; }
  tunnel::Status Status() { return tunnel::Status::kConnected; }
  Pair Echo(const Pair& p) { return p; }
  std::string Join(const std::string& a, int n, bool flag) { return a + std::to_string(n) + (flag ? "y" : "n"); }
  void Store(std::string text) { last = std::move(text); }
  // Empty text returns an empty Error, which counts as success and is written as null.
  base::Error Fail(const std::string& text) { return text.empty() ? base::Error() : base::errors::New(text); }
  base::Result<void> Nothing() { return base::Ok(); }
  base::Result<double> Ratio(int a, int b) {
    if (b == 0) return base::errors::New("division by zero");
    return static_cast<double>(a) / b;
  }
  int Const() const { return 7; }
};

// Parses the argument array, then dispatches by name through a static table of bind::Call
// instances. table.at throws std::out_of_range for an unknown name, so only listed names may be
// passed.
base::Result<std::string> Invoke(Bound& obj, std::string_view name, std::string_view args_json) {
  auto args = base::json::Parse(args_json);
  // A JSON parse failure becomes the result instead of a call.
  if (!args) return args.error();
  // Dispatch by name the way the catalogue does: one line per method.
  using H = base::Result<std::string> (*)(Bound&, std::string_view, const base::json::Dom&);
  static const std::map<std::string, H, std::less<>> table = {
      {"List", &bind::Call<&Bound::List>},     {"Map", &bind::Call<&Bound::Map>},
      {"Status", &bind::Call<&Bound::Status>}, {"Echo", &bind::Call<&Bound::Echo>},
      {"Join", &bind::Call<&Bound::Join>},     {"Store", &bind::Call<&Bound::Store>},
      {"Fail", &bind::Call<&Bound::Fail>},     {"Nothing", &bind::Call<&Bound::Nothing>},
      {"Ratio", &bind::Call<&Bound::Ratio>},   {"Const", &bind::Call<&Bound::Const>},
  };
  // The name is passed along so that errors about the argument count can quote the method.
  return table.at(std::string(name))(obj, name, *args);
}

// One parameterised row: result holds the expected JSON text, or nullptr when error holds the
// expected message.
struct Case {
  const char* name;
  const char* method;
  const char* args;
  const char* result;  // JSON text, or nullptr when an error is expected
  const char* error;
};
// Test names and failure messages show the case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BindCases : public testing::TestWithParam<Case> {};

TEST_P(BindCases, AnswersTheJSONOrTheErrorText) {
  Bound obj;
  // The value "<&>" tests escaping, and the keys are given out of order to show the output is
  // sorted.
  obj.map = std::map<std::string, std::string>{{"b", "2"}, {"a", "<&>"}};
  const Case& c = GetParam();
  auto r = Invoke(obj, c.method, c.args);
  if (c.result) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.result);
  } else {
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// Input keys match case-insensitively and unknown keys such as "x" are ignored. Missing or extra
// arguments are errors quoting both counts. A string where an int is expected fails with the
// argument's 1-based position, and null arguments become zero values, so Join gives "0n".
INSTANTIATE_TEST_SUITE_P(
    Rules, BindCases,
    testing::Values(
        Case{"absent_list_is_null", "List", "[]", "null", nullptr},
        Case{"sorted_map_with_escapes", "Map", "[]", R"({"a":"\u003c\u0026\u003e","b":"2"})", nullptr},
        Case{"status_is_a_string", "Status", "[]", R"("connected")", nullptr},
        Case{"record_by_json_keys_case_insensitive_in", "Echo", R"([{"PUBLIC_REQUEST_ID":"r1","local_route":true,"x":1}])",
             R"({"public_request_id":"r1","local_route":true})", nullptr},
        Case{"positional_arguments", "Join", R"(["a",5,true])", R"("a5y")", nullptr},
        Case{"no_result_is_null", "Store", R"(["x"])", "null", nullptr},
        Case{"error_result_success", "Fail", R"([""])", "null", nullptr},
        Case{"error_result_failure", "Fail", R"(["publicRequestID is empty"])", nullptr, "publicRequestID is empty"},
        Case{"result_void", "Nothing", "[]", "null", nullptr},
        Case{"result_value", "Ratio", "[3,2]", "1.5", nullptr},
        Case{"result_error", "Ratio", "[3,0]", nullptr, "division by zero"},
        Case{"const_method", "Const", "[]", "7", nullptr},
        Case{"too_few_arguments", "Join", R"(["a"])", nullptr, "received 1 arguments to method 'Join', expected 3"},
        Case{"too_many_arguments", "Const", "[1]", nullptr, "received 1 arguments to method 'Const', expected 0"},
        Case{"wrong_argument_type", "Join", R"(["a","5",true])", nullptr,
             "argument 2: json: cannot unmarshal string into Go value of type int32"},
        Case{"null_argument_is_zero_value", "Join", R"([null,null,null])", R"("0n")", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Shows the converted argument really reaches the method, not only a null result.
TEST(Bind, CallsTheMethodWithTheConvertedArguments) {
  Bound obj;
  ASSERT_TRUE(Invoke(obj, "Store", R"(["hello"])").ok());
  EXPECT_EQ(obj.last, "hello");
}

// Describe gives each method's TypeScript parameter and result types. Error and void results map
// to void, optional containers add "| null", and Status becomes its union of strings.
TEST(Bind, DescribesEachMethodInTypeScript) {
  struct Row {
    typescript::Signature (*describe)(typescript::Records&);
    std::vector<std::string> params;
    std::string result;
  };
  for (const Row& r : {Row{&bind::Describe<&Bound::List>, {}, "number[] | null"},
                       Row{&bind::Describe<&Bound::Map>, {}, "Record<string, string> | null"},
                       Row{&bind::Describe<&Bound::Status>, {}, "'disconnected' | 'connecting' | 'connected' | 'error'"},
                       Row{&bind::Describe<&Bound::Echo>, {"Pair"}, "Pair"},
                       Row{&bind::Describe<&Bound::Join>, {"string", "number", "boolean"}, "string"},
                       Row{&bind::Describe<&Bound::Store>, {"string"}, "void"},
                       Row{&bind::Describe<&Bound::Fail>, {"string"}, "void"},
                       Row{&bind::Describe<&Bound::Nothing>, {}, "void"},
                       Row{&bind::Describe<&Bound::Ratio>, {"number", "number"}, "number"},
                       Row{&bind::Describe<&Bound::Const>, {}, "number"}}) {
    SCOPED_TRACE(r.result);
    typescript::Records records;
    typescript::Signature sig = r.describe(records);
    EXPECT_EQ(sig.params, r.params);
    EXPECT_EQ(sig.result, r.result);
  }
  // Describing Echo registers Pair in the records; the omit-empty optional field becomes optional
  // and nullable.
  typescript::Records records;
  bind::Describe<&Bound::Echo>(records);
  EXPECT_EQ(records.Declarations(),
            "export interface Pair {\n  public_request_id: string\n  local_route: boolean\n  link?: string | null\n}\n");
}

// ParamNames is evaluated at compile time. The list must be empty or give exactly one name per
// parameter; any other count fails to compile.
TEST(Bind, ParameterNamesAreNoneOrOnePerParameter) {
  static_assert(bind::ParamNames<&Bound::Join>("a, n, flag") == "a, n, flag");
  static_assert(bind::ParamNames<&Bound::Join>("").empty());
  static_assert(bind::ParamNames<&Bound::Const>("").empty());
  // bind::ParamNames<&Bound::Join>("a, n") does not compile.
}

// Containers that are present but empty are written as [] and {}, not as the null written for
// nullopt.
TEST(Bind, EmptyListAndMapAreWrittenAsSuch) {
  Bound obj;
  obj.list = std::vector<int>{};
  obj.map = std::map<std::string, std::string>{};
  EXPECT_EQ(*Invoke(obj, "List", "[]"), "[]");
  EXPECT_EQ(*Invoke(obj, "Map", "[]"), "{}");
}

}  // namespace
}  // namespace core
