// The scripted connector: a connector component that answers from a script
// and journals every call, so a mailbox can be replayed without a server.
//
// The script is the JSON file named by CONNECTOR_SCRIPT, read when the
// component is created:
//   {"create": 0, "test_connection": [0], "receive": [ARRAY_OR_NULL, ...],
//    "send": [0], "delete": [0], "badmail": [0], "send_hresult": 0,
//    "journal": "PATH"}
// A result list whose entries are used up repeats its last code; a used-up
// "receive" hands over no array. Statuses are integers or strings such as
// "0x80040154".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connector/component_base.h"
#include "platform/codepage.h"
#include "platform/files.h"

namespace {

using nlohmann::json;

// A received array: its elements, each absent (null) or a UTF-16 text.
struct ScriptedArray {
  bool present = false;
  std::vector<std::pair<bool, std::u16string>> items;
};

class Script {
 public:
  HRESULT create = S_OK;
  std::vector<int32_t> test_connection, send, del, badmail;
  std::vector<ScriptedArray> receive;
  HRESULT send_hresult = S_OK;
  std::string journal;
};

int32_t ReadStatus(const json& v, const char* what) {
  if (v.is_number_integer()) return static_cast<int32_t>(v.get<int64_t>());
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    const long long n = std::strtoll(s.c_str(), &end, 0);
    if (!s.empty() && end && *end == '\0') return static_cast<int32_t>(n);
  }
  throw std::runtime_error(std::string("\"") + what + "\" must hold integers or status strings");
}

std::vector<int32_t> ReadCodes(const json& script, const char* key) {
  std::vector<int32_t> codes;
  if (!script.contains(key)) return codes;
  const json& list = script[key];
  if (!list.is_array()) throw std::runtime_error(std::string("\"") + key + "\" must be a list");
  for (const json& v : list) codes.push_back(ReadStatus(v, key));
  return codes;
}

Script LoadScript(const char* path) {
  platform::File file =
      platform::File::Open(path, platform::File::Mode::kRead, platform::File::Share::kShared);
  std::string text;
  if (!file.IsOpen() || !file.ReadToEnd(&text)) {
    throw std::runtime_error(std::string("cannot read ") + path + ": " +
                             platform::ErrorText(errno));
  }
  const json j = json::parse(text);  // throws with the position on bad JSON
  if (!j.is_object()) throw std::runtime_error("the script must be a JSON object");
  Script s;
  if (j.contains("create")) s.create = ReadStatus(j["create"], "create");
  if (j.contains("send_hresult")) s.send_hresult = ReadStatus(j["send_hresult"], "send_hresult");
  s.test_connection = ReadCodes(j, "test_connection");
  s.send = ReadCodes(j, "send");
  s.del = ReadCodes(j, "delete");
  s.badmail = ReadCodes(j, "badmail");
  if (j.contains("journal")) s.journal = j["journal"].get<std::string>();
  if (j.contains("receive")) {
    if (!j["receive"].is_array()) throw std::runtime_error("\"receive\" must be a list");
    for (const json& a : j["receive"]) {
      ScriptedArray arr;
      if (!a.is_null()) {
        if (!a.is_array())
          throw std::runtime_error("each \"receive\" entry must be a list or null");
        arr.present = true;
        for (const json& e : a) {
          if (e.is_null()) {
            arr.items.emplace_back(false, u"");
          } else if (e.is_string()) {
            arr.items.emplace_back(true, platform::Utf8ToWide(e.get<std::string>()));
          } else {
            throw std::runtime_error("array elements must be strings or null");
          }
        }
      }
      s.receive.push_back(std::move(arr));
    }
  }
  return s;
}

std::string ToUtf8(BSTR s) {
  return s ? platform::WideToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string();
}

class ScriptedConnector : public connector::ConnectorBase {
 public:
  explicit ScriptedConnector(Script script) : script_(std::move(script)) {}

  HRESULT ReceiveMessage(SAFEARRAY** message) override {
    Journal({{"method", "ReceiveMessage"}});
    if (!message) return E_POINTER;
    *message = nullptr;
    if (next_receive_ >= script_.receive.size()) return S_OK;
    const ScriptedArray& a = script_.receive[next_receive_++];
    if (!a.present) return S_OK;
    // The script may hold arrays of any length, so they are built here
    // element by element rather than by the codec, every put checked.
    platform::SafeArray out(
        SafeArrayCreateVector(VT_BSTR, 0, static_cast<uint32_t>(a.items.size())));
    if (!out) return E_OUTOFMEMORY;
    for (size_t i = 0; i < a.items.size(); ++i) {
      if (!a.items[i].first) continue;  // stays a null BSTR
      platform::Bstr s = platform::Bstr::FromUtf16(a.items[i].second);
      const int32_t index = static_cast<int32_t>(i);
      if (!s.get() || FAILED(SafeArrayPutElement(out.get(), &index, s.get()))) return E_OUTOFMEMORY;
    }
    *message = out.Release();
    return S_OK;
  }

  HRESULT SendMessage(SAFEARRAY* message, int32_t* result) override {
    json line = {{"method", "SendMessage"}};
    int32_t lower = 0, upper = -1;
    if (message && SafeArrayGetDim(message) == 1) {
      SafeArrayGetLBound(message, 1, &lower);
      SafeArrayGetUBound(message, 1, &upper);
    }
    // Only a BSTR element can be fetched into a Bstr: an element of any other
    // type would be written into it as if it were a pointer.
    VARTYPE type = VT_EMPTY;
    if (message) SafeArrayGetVartype(message, &type);
    json items = json::array();
    for (int32_t i = lower; i <= upper; ++i) {
      platform::Bstr s;
      if (type != VT_BSTR || FAILED(SafeArrayGetElement(message, &i, s.Put())) || !s.get()) {
        items.push_back(nullptr);
      } else {
        items.push_back(ToUtf8(s.get()));
      }
    }
    line["lbound"] = lower;
    line["array"] = std::move(items);
    Journal(line);
    if (script_.send_hresult != S_OK) return script_.send_hresult;
    if (!result) return E_POINTER;
    *result = Next(script_.send, &next_send_);
    return S_OK;
  }

  HRESULT MoveToBadmail(BSTR id, int32_t* result) override {
    Journal({{"method", "MoveToBadmail"}, {"id", ToUtf8(id)}});
    if (!result) return E_POINTER;
    *result = Next(script_.badmail, &next_badmail_);
    return S_OK;
  }

  HRESULT DeleteMessage(BSTR id, int32_t* result) override {
    Journal({{"method", "DeleteMessage"}, {"id", ToUtf8(id)}});
    if (!result) return E_POINTER;
    *result = Next(script_.del, &next_delete_);
    return S_OK;
  }

  HRESULT TestConnection(int32_t* result) override {
    Journal({{"method", "TestConnection"}});
    if (!result) return E_POINTER;
    *result = Next(script_.test_connection, &next_test_);
    return S_OK;
  }

 private:
  static int32_t Next(const std::vector<int32_t>& codes, size_t* next) {
    if (codes.empty()) return 0;
    const size_t i = *next < codes.size() ? (*next)++ : codes.size() - 1;
    return codes[i];
  }

  // One line per call, the file opened and closed around it so a reader sees
  // every call as soon as it returns.
  void Journal(const json& line) {
    if (script_.journal.empty()) return;
    platform::File out = platform::File::Open(script_.journal, platform::File::Mode::kAppendCreate,
                                              platform::File::Share::kShared);
    if (!out.Write(line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) {
      std::fprintf(stderr, "scripted connector: cannot write journal %s: %s\n",
                   script_.journal.c_str(), platform::ErrorText(errno).c_str());
    }
  }

  Script script_;
  size_t next_receive_ = 0, next_send_ = 0, next_delete_ = 0, next_badmail_ = 0, next_test_ = 0;
};

IExchangeOnlineConnector* MakeConnector(HRESULT* status) {
  const char* path = std::getenv("CONNECTOR_SCRIPT");
  if (!path || !*path) {
    std::fprintf(stderr, "scripted connector: CONNECTOR_SCRIPT is not set\n");
    *status = E_FAIL;
    return nullptr;
  }
  Script script;
  try {
    script = LoadScript(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scripted connector: script %s: %s\n", path, e.what());
    *status = E_FAIL;
    return nullptr;
  }
  if (script.create != S_OK) {
    *status = script.create;
    return nullptr;
  }
  return new ScriptedConnector(std::move(script));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const CLSID& clsid,
                                                                            const IID& iid,
                                                                            void** object) {
  try {
    return connector::GetClassObject(clsid, iid, object, MakeConnector);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
