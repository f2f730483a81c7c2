// Initialisation counting, creation through the component registry with a
// real library load, OleRun and GUID parsing.
#include "platform/com.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/platform/component_fixture.h"

namespace {

using component_test::ComponentTest;
using component_test::Connector;
using component_test::HexStatus;
using component_test::kConnectorId;

constexpr DWORD kAllContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

TEST(CoInitializeTest, CountsPerThread) {
  // A thread of its own, so that no earlier test's initialisation counts.
  std::thread([] {
    EXPECT_EQ(platform::ComInitCount(), 0);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(platform::ComInitCount(), 2);

    std::thread([] {
      EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK)
          << "another thread starts anew";
      CoUninitialize();
    }).join();

    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE) << "still initialised";
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(platform::ComInitCount(), 0);
    CoUninitialize();  // one too many is harmless
    EXPECT_EQ(platform::ComInitCount(), 0);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  }).join();
}

TEST_F(ComponentTest, CreationNeedsInitialisationOnTheCallingThread) {
  std::thread([] {
    Connector c;
    const HRESULT hr = component_test::ComponentTest::Create(&c);
    EXPECT_EQ(hr, CO_E_NOTINITIALIZED) << "got " << HexStatus(hr);
    EXPECT_FALSE(c);
  }).join();
}

TEST_F(ComponentTest, RegistryFileFindsTheLibrary) {
  const std::string lib = SCRIPTED_CONNECTOR;
  std::string lower_id = kConnectorId;
  std::transform(lower_id.begin(), lower_id.end(), lower_id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const struct {
    const char* name;
    std::string registry;
  } cases[] = {
      {"one line", kConnectorId + " = " + lib + "\n"},
      {"lower-case class, no blanks, no final newline", lower_id + "=" + lib},
      {"tabs and trailing blanks", "\t" + kConnectorId + "\t=\t" + lib + "  \r\n"},
      {"comments, blank lines and other classes first",
       "# components\n; more\n\n{11111111-2222-3333-4444-555555555555} = /nowhere/x.so\n" +
           kConnectorId + " = " + lib + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRegistry(c.registry);
    Connector connector;
    const HRESULT hr = Create(&connector);
    ASSERT_EQ(hr, S_OK) << "got " << HexStatus(hr) << ": " << platform::LastComponentError();
    ASSERT_TRUE(connector);
    int32_t result = -1;
    EXPECT_EQ(connector->TestConnection(&result), S_OK);
    EXPECT_EQ(result, 0);
  }
}

TEST_F(ComponentTest, RegistryFileWithoutAUsableEntry) {
  const std::string lib = SCRIPTED_CONNECTOR;
  const struct {
    const char* name;
    std::string registry;
    HRESULT want;
  } cases[] = {
      {"empty registry", "", REGDB_E_CLASSNOTREG},
      {"other class only", "{11111111-2222-3333-4444-555555555555} = " + lib, REGDB_E_CLASSNOTREG},
      {"commented out with '#'", "#" + kConnectorId + " = " + lib, REGDB_E_CLASSNOTREG},
      {"commented out with ';'", ";" + kConnectorId + " = " + lib, REGDB_E_CLASSNOTREG},
      {"class without braces", kConnectorId.substr(1, 36) + " = " + lib, REGDB_E_CLASSNOTREG},
      {"no '='", kConnectorId + " " + lib, REGDB_E_CLASSNOTREG},
      {"first line for the class wins",
       kConnectorId + " = /nonexistent/first.so\n" + kConnectorId + " = " + lib, CO_E_DLLNOTFOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRegistry(c.registry);
    Connector connector;
    const HRESULT hr = Create(&connector);
    EXPECT_EQ(hr, c.want) << "got " << HexStatus(hr) << ", want " << HexStatus(c.want);
    EXPECT_FALSE(connector);
  }
}

TEST_F(ComponentTest, MissingRegistryFileMeansNotRegistered) {
  scratch::ScopedEnv env("COMPONENT_REGISTRY", (dir_ / "absent.reg").c_str());
  Connector connector;
  const HRESULT hr = Create(&connector);
  EXPECT_EQ(hr, REGDB_E_CLASSNOTREG) << "got " << HexStatus(hr);
  EXPECT_NE(platform::LastComponentError().find(kConnectorId), std::string::npos)
      << "got \"" << platform::LastComponentError() << "\"";
}

TEST_F(ComponentTest, LoaderFailuresNameTheLibrary) {
  const std::string other_id = "{0F0E0D0C-0B0A-0908-0706-050403020100}";
  const struct {
    const char* name;
    std::string library;
    HRESULT want;
    std::vector<std::string> error_names;
  } cases[] = {
      {"library that does not exist",
       "/nonexistent/dir/libmissing.so",
       CO_E_DLLNOTFOUND,
       {"/nonexistent/dir/libmissing.so"}},
      {"library without the entry point",
       PLATFORM_LIBRARY,
       CO_E_ERRORINDLL,
       {PLATFORM_LIBRARY, "DllGetClassObject"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRegistry(other_id + " = " + c.library + "\n");
    void* object = reinterpret_cast<void*>(1);
    const HRESULT hr = CoCreateInstance(platform::GuidFromLiteral(other_id.c_str()), nullptr,
                                        kAllContexts, IID_IUnknown, &object);
    EXPECT_EQ(hr, c.want) << "got " << HexStatus(hr) << ", want " << HexStatus(c.want);
    EXPECT_EQ(object, nullptr) << "the out pointer is cleared before anything can fail";
    const std::string error = platform::LastComponentError();
    for (const std::string& name : c.error_names) {
      EXPECT_NE(error.find(name), std::string::npos)
          << "got \"" << error << "\", want it to name " << name;
    }
  }
}

TEST_F(ComponentTest, LibraryThatDoesNotServeTheClass) {
  const std::string other_id = "{0F0E0D0C-0B0A-0908-0706-050403020100}";
  WriteRegistry(other_id + " = " + SCRIPTED_CONNECTOR + "\n");
  void* object = nullptr;
  const HRESULT hr = CoCreateInstance(platform::GuidFromLiteral(other_id.c_str()), nullptr,
                                      kAllContexts, IID_IUnknown, &object);
  EXPECT_EQ(hr, CLASS_E_CLASSNOTAVAILABLE) << "got " << HexStatus(hr);
  EXPECT_EQ(object, nullptr);
}

// Registrations made within the process cannot be taken back, so this runs in
// a child process and leaves the other tests' registry lookups alone.
class ComponentDeathTest : public ComponentTest {};

int RegisterWithinProcess() {
  int failures = 0;
  const auto check = [&](const char* step, HRESULT want) {
    Connector c;
    const HRESULT got = ComponentTest::Create(&c);
    if (got != want || static_cast<bool>(c) != SUCCEEDED(want)) {
      std::fprintf(stderr, "%s: got %s, want %s\n", step, HexStatus(got).c_str(),
                   HexStatus(want).c_str());
      ++failures;
    }
  };
  check("only the file's broken entry", CO_E_DLLNOTFOUND);
  platform::RegisterComponentLibrary(CLSID_ExchangeOnlineConnector, SCRIPTED_CONNECTOR);
  check("registered within the process", S_OK);
  platform::RegisterComponentLibrary(CLSID_ExchangeOnlineConnector, SCRIPTED_CONNECTOR);
  check("registered twice", S_OK);
  platform::RegisterComponentLibrary(CLSID_ExchangeOnlineConnector, "/nonexistent/later.so");
  check("registration replaced", CO_E_DLLNOTFOUND);
  return failures;
}

TEST_F(ComponentDeathTest, RegistrationWithinTheProcessComesBeforeTheFile) {
  WriteRegistry(kConnectorId + " = /nonexistent/from-file.so\n");
  EXPECT_EXIT(std::_Exit(RegisterWithinProcess()), testing::ExitedWithCode(0), "");
}

// An object that answers IRunnableObject, counting the runs.
class Runnable : public IRunnableObject {
 public:
  explicit Runnable(HRESULT answer) : answer_(answer) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IRunnableObject) return E_NOINTERFACE;
    *object = static_cast<IRunnableObject*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT Run(void*) override {
    ++runs;
    return answer_;
  }
  int refs = 1;
  int runs = 0;

 private:
  HRESULT answer_;
};

TEST_F(ComponentTest, OleRunRunsOnlyRunnableObjects) {
  Connector connector;
  ASSERT_EQ(Create(&connector), S_OK);
  EXPECT_EQ(OleRun(connector.get()), S_OK);

  Runnable runnable(E_FAIL);
  EXPECT_EQ(OleRun(&runnable), E_FAIL) << "the object's own answer is passed on";
  EXPECT_EQ(runnable.runs, 1);
  EXPECT_EQ(runnable.refs, 1) << "OleRun released what it queried";

  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
}

TEST(ParseGuidTest, GoodText) {
  const struct {
    const char* text;
    GUID want;
  } cases[] = {
      {"{7410FA7D-0A41-36DE-9055-CA616AB81FF3}", CLSID_ExchangeOnlineConnector},
      {"{7410fa7d-0a41-36de-9055-ca616ab81ff3}", CLSID_ExchangeOnlineConnector},
      {"{850161B4-415B-3EFA-B4AF-BD84D78F0535}", IID_IExchangeOnlineConnector},
      {"{00000000-0000-0000-C000-000000000046}", IID_IUnknown},
      {"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}",
       {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    GUID got{};
    ASSERT_TRUE(platform::ParseGuid(c.text, &got));
    EXPECT_TRUE(got == c.want) << "got " << platform::GuidToString(got) << ", want "
                               << platform::GuidToString(c.want);
    // The braced form in capitals reads back as the same GUID.
    std::string upper = c.text;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    EXPECT_EQ(platform::GuidToString(got), upper);
  }
}

TEST(ParseGuidTest, BadText) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"no braces", "7410FA7D-0A41-36DE-9055-CA616AB81FF3"},
      {"no closing brace", "{7410FA7D-0A41-36DE-9055-CA616AB81FF3"},
      {"round brackets", "(7410FA7D-0A41-36DE-9055-CA616AB81FF3)"},
      {"one digit short", "{7410FA7D-0A41-36DE-9055-CA616AB81FF}"},
      {"one digit too many", "{7410FA7D-0A41-36DE-9055-CA616AB81FF30}"},
      {"letter that is no hex digit", "{7410FA7G-0A41-36DE-9055-CA616AB81FF3}"},
      {"bad digit in the last byte", "{7410FA7D-0A41-36DE-9055-CA616AB81FFZ}"},
      {"hyphen moved", "{7410FA7D0-A41-36DE-9055-CA616AB81FF3}"},
      {"hyphens left out, padded", "{7410FA7D00A41036DE09055-CA616AB81FF3}"},
      {"sign in a field", "{+410FA7D-0A41-36DE-9055-CA616AB81FF3}"},
      {"blank in a field", "{7410FA7D-0A41-36DE-9055-CA616AB81F 3}"},
      {"leading blank", " {7410FA7D-0A41-36DE-9055-CA616AB81FF3}"},
  };
  const GUID sentinel = IID_IDispatch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GUID out = sentinel;
    EXPECT_FALSE(platform::ParseGuid(c.text, &out)) << "accepted \"" << c.text << "\"";
    EXPECT_TRUE(out == sentinel) << "got " << platform::GuidToString(out) << ", want it untouched";
  }
}

}  // namespace
