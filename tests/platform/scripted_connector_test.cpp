// The scripted connector, loaded through the component registry and driven
// by scripts written for each test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "tests/platform/component_fixture.h"

namespace {

// The scripted connector through the component registry, as the driver
// meets it.
class ScriptedConnectorTest : public component_test::ComponentTest {};
using component_test::Connector;
using component_test::HexStatus;
using nlohmann::json;
using platform::Bstr;
using platform::SafeArray;

using namespace std::string_literals;

using Elements = std::vector<std::optional<std::u16string>>;  // none: a null BSTR

std::string Show(const std::optional<Elements>& array) {
  if (!array) return "no array";
  json j = json::array();
  for (const auto& e : *array) {
    if (e) {
      j.push_back(platform::WideToUtf8(*e));
    } else {
      j.push_back(nullptr);
    }
  }
  return j.dump();
}

// The elements of a received array, which must be a vector of BSTR from 0.
std::optional<Elements> Read(SAFEARRAY* array) {
  if (!array) return std::nullopt;
  Elements out;
  VARTYPE type = VT_EMPTY;
  int32_t lower = -1, upper = -1;
  EXPECT_EQ(SafeArrayGetDim(array), 1u);
  EXPECT_EQ(SafeArrayGetVartype(array, &type), S_OK);
  EXPECT_EQ(type, VT_BSTR);
  EXPECT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
  EXPECT_EQ(lower, 0) << "got lower bound " << lower << ", want 0";
  SafeArrayGetUBound(array, 1, &upper);
  for (int32_t i = lower; i <= upper; ++i) {
    Bstr s;
    EXPECT_EQ(SafeArrayGetElement(array, &i, s.Put()), S_OK);
    out.push_back(s.get() ? std::optional<std::u16string>(s.view()) : std::nullopt);
  }
  return out;
}

TEST_F(ScriptedConnectorTest, ReceiveHandsOverTheScriptedArraysInOrder) {
  Connector c;
  ASSERT_EQ(CreateWith(R"({"receive": [["0", "a\u0000b", null, "é€"], null, ["x"]]})", &c), S_OK);
  const std::optional<Elements> want[] = {
      Elements{u"0", std::u16string(u"a\0b", 3), std::nullopt, u"é€"},
      std::nullopt,
      Elements{u"x"},
      std::nullopt,  // the list is used up
      std::nullopt,
  };
  for (size_t call = 0; call < std::size(want); ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call + 1);
    SafeArray array;
    ASSERT_EQ(c->ReceiveMessage(array.Put()), S_OK);
    const std::optional<Elements> got = Read(array.get());
    EXPECT_EQ(got, want[call]) << "got " << Show(got) << ", want " << Show(want[call]);
  }
}

enum class Method { kTestConnection, kSendMessage, kDeleteMessage, kMoveToBadmail };

HRESULT Call(IExchangeOnlineConnector* c, Method method, int32_t* result) {
  switch (method) {
    case Method::kTestConnection:
      return c->TestConnection(result);
    case Method::kSendMessage: {
      SafeArray message = platform::MakeBstrVector(std::vector<std::u16string>(16));
      return c->SendMessage(message.get(), result);
    }
    case Method::kDeleteMessage:
      return c->DeleteMessage(Bstr::FromUtf16(u"id").get(), result);
    case Method::kMoveToBadmail:
      return c->MoveToBadmail(Bstr::FromUtf16(u"id").get(), result);
  }
  return E_FAIL;
}

TEST_F(ScriptedConnectorTest, ResultListsRepeatTheirLastCode) {
  const struct {
    const char* name;
    const char* script;
    Method method;
    std::vector<int32_t> want;
  } cases[] = {
      {"test_connection",
       R"({"test_connection": [0, 14, 7]})",
       Method::kTestConnection,
       {0, 14, 7, 7, 7}},
      {"send", R"({"send": [3]})", Method::kSendMessage, {3, 3, 3}},
      {"delete, with a status string",
       R"({"delete": ["0x80040154", 2]})",
       Method::kDeleteMessage,
       {REGDB_E_CLASSNOTREG, 2, 2}},
      {"badmail missing", R"({})", Method::kMoveToBadmail, {0, 0}},
      {"empty list", R"({"test_connection": []})", Method::kTestConnection, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connector connector;
    ASSERT_EQ(CreateWith(c.script, &connector), S_OK);
    for (size_t call = 0; call < c.want.size(); ++call) {
      int32_t result = 12345;
      EXPECT_EQ(Call(connector.get(), c.method, &result), S_OK);
      EXPECT_EQ(result, c.want[call])
          << "call " << call + 1 << ": got " << result << ", want " << c.want[call];
    }
  }
}

TEST_F(ScriptedConnectorTest, CreateStatusMakesCreationFail) {
  const struct {
    const char* script;
    HRESULT want;
  } cases[] = {
      {R"({"create": 0})", S_OK},
      {R"({"create": "0"})", S_OK},
      {R"({"create": -2147221164})", REGDB_E_CLASSNOTREG},
      {R"({"create": 2147746132})", REGDB_E_CLASSNOTREG},
      {R"({"create": "0x80040154"})", REGDB_E_CLASSNOTREG},
      {R"({"create": "0x80004005"})", E_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Connector connector;
    const HRESULT hr = CreateWith(c.script, &connector);
    EXPECT_EQ(hr, c.want) << "got " << HexStatus(hr) << ", want " << HexStatus(c.want);
    EXPECT_EQ(static_cast<bool>(connector), c.want == S_OK);
  }
}

TEST_F(ScriptedConnectorTest, SendHresultFailsTheSendAndLeavesTheResult) {
  for (const char* script : {R"({"send_hresult": "0x80004005", "send": [5]})",
                             R"({"send_hresult": -2147467259, "send": [5]})"}) {
    SCOPED_TRACE(script);
    Connector c;
    ASSERT_EQ(CreateWith(script, &c), S_OK);
    int32_t result = 12345;
    const HRESULT hr = Call(c.get(), Method::kSendMessage, &result);
    EXPECT_EQ(hr, E_FAIL) << "got " << HexStatus(hr);
    EXPECT_EQ(result, 12345) << "the result code was touched";
    // Only SendMessage fails.
    EXPECT_EQ(Call(c.get(), Method::kTestConnection, &result), S_OK);
    EXPECT_EQ(result, 0);
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Read as a BSTR, this would be a wild pointer.
constexpr int32_t kNotAPointer = 0x1234567;

TEST_F(ScriptedConnectorTest, JournalHoldsOneLinePerCall) {
  const std::string journal = dir_ / "journal.jsonl";
  scratch::WriteFile(journal, "earlier line\n");
  Connector c;
  json script = {{"journal", journal}};
  script["receive"] = json::parse(R"([["0"]])");
  ASSERT_EQ(CreateWith(script.dump(), &c), S_OK);

  int32_t result = 0;
  c->TestConnection(&result);
  {
    SafeArray received;
    c->ReceiveMessage(received.Put());
  }
  SafeArray message = platform::MakeBstrVector({u"to@example.com", u"", u"é€", u"a\0b"s});
  c->SendMessage(message.get(), &result);
  // From lower bound 1, its second element never set. The journal shows a null
  // BSTR as null, so that a test can tell it from an empty one.
  SafeArray from_one(SafeArrayCreateVector(VT_BSTR, 1, 2));
  const int32_t one = 1;
  SafeArrayPutElement(from_one.get(), &one, Bstr::FromUtf16(u"set").get());
  c->SendMessage(from_one.get(), &result);
  // An array of the wrong type has no strings to journal; it must not crash.
  SafeArray integers(SafeArrayCreateVector(VT_I4, 0, 2));
  for (int32_t i : {0, 1}) SafeArrayPutElement(integers.get(), &i, &kNotAPointer);
  c->SendMessage(integers.get(), &result);
  c->DeleteMessage(Bstr::FromUtf16(u"id-1").get(), &result);
  c->MoveToBadmail(Bstr::FromUtf16(u"id-2").get(), &result);
  c->DeleteMessage(nullptr, &result);

  const json want[] = {
      {{"method", "TestConnection"}},
      {{"method", "ReceiveMessage"}},
      {{"method", "SendMessage"},
       {"lbound", 0},
       {"array", {"to@example.com", "", "é€", std::string("a\0b", 3)}}},
      {{"method", "SendMessage"}, {"lbound", 1}, {"array", {"set", nullptr}}},
      {{"method", "SendMessage"}, {"lbound", 0}, {"array", {nullptr, nullptr}}},
      {{"method", "DeleteMessage"}, {"id", "id-1"}},
      {{"method", "MoveToBadmail"}, {"id", "id-2"}},
      {{"method", "DeleteMessage"}, {"id", ""}},
  };
  const std::vector<std::string> lines = Lines(scratch::ReadFile(journal).value_or(""));
  ASSERT_EQ(lines.size(), std::size(want) + 1);
  EXPECT_EQ(lines[0], "earlier line") << "the journal is appended to";
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(lines[i + 1]);
    const json got = json::parse(lines[i + 1], nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(got, want[i]) << "got " << got.dump() << ", want " << want[i].dump();
  }
}

TEST_F(ScriptedConnectorTest, UnusableScriptMakesCreationFail) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"empty file", ""},
      {"not JSON", "{\"create\": 0"},
      {"not an object", "[1]"},
      {"create of the wrong type", R"({"create": true})"},
      {"status string that is no number", R"({"create": "0x8004015G"})"},
      {"empty status string", R"({"create": ""})"},
      {"fractional status", R"({"send_hresult": 1.5})"},
      {"code list that is no list", R"({"send": 0})"},
      {"code that is no integer", R"({"delete": [null]})"},
      {"receive that is no list", R"({"receive": {}})"},
      {"receive entry that is no list", R"({"receive": [5]})"},
      {"array element that is no string", R"({"receive": [["0", 1]]})"},
      {"journal that is no string", R"({"journal": 5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connector connector;
    const HRESULT hr = CreateWith(c.script, &connector);
    EXPECT_TRUE(FAILED(hr)) << "got " << HexStatus(hr);
    EXPECT_FALSE(connector);
  }
}

TEST_F(ScriptedConnectorTest, UnreadableScriptMakesCreationFail) {
  const struct {
    const char* name;
    const char* path;  // null: CONNECTOR_SCRIPT unset
  } cases[] = {
      {"missing file", "/nonexistent/script.json"},
      {"directory", "/"},
      {"variable unset", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch::ScopedEnv env("CONNECTOR_SCRIPT", c.path);
    Connector connector;
    const HRESULT hr = Create(&connector);
    EXPECT_TRUE(FAILED(hr)) << "got " << HexStatus(hr);
    EXPECT_FALSE(connector);
  }
}

}  // namespace
