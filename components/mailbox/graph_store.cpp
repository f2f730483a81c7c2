#include "components/mailbox/graph_store.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "components/mailbox/complain.h"
#include "connector/contract.h"
#include "platform/files.h"

namespace mailbox {
namespace {

// An identifier the component can hand to the driver: printable ASCII
// without a comma (the driver's lists are comma-separated).
bool UsableId(const std::string& id) {
  if (id.empty() || id.size() > 1024) return false;
  for (unsigned char c : id) {
    if (c <= ' ' || c >= 0x7f || c == ',') return false;
  }
  return true;
}

// OData writes a quote inside a string literal as two.
std::string ODataString(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// 401 (after the one refresh) is a refused login; 5xx a server that cannot
// serve now. Everything else is the operation's own failure.
int32_t CodeFor(long status, int32_t otherwise) {
  if (status == 401 || status >= 500) return connector::kConnectionFailed;
  return otherwise;
}

class GraphStore : public MailStore {
 public:
  GraphStore(const GraphStoreSettings& settings, std::shared_ptr<CredentialSource> owned,
             CredentialSource* credentials)
      : owned_(std::move(owned)), settings_(settings), client_(settings.account, credentials) {}

  int32_t Check() override {
    GraphResponse response;
    int32_t code = connector::kOk;
    GraphRequest request;
    request.url = client_.UserUrl("/mailFolders/" + GraphClient::Escape(settings_.folder) +
                                  "?$select=id,displayName");
    if (client_.Call(request, &response, &code) != GraphFailure::kNone) return code;
    if (response.status != 200) return CodeFor(response.status, connector::kInboxUnreadable);
    std::string id;
    return BadmailFolder(&id);
  }

  int32_t List(std::vector<ListedMail>* mail) override {
    mail->clear();
    std::string url = client_.UserUrl("/mailFolders/" + GraphClient::Escape(settings_.folder) +
                                      "/messages?$select=id&$orderby=receivedDateTime%20asc&$top=" +
                                      std::to_string(settings_.page_size));
    // A bound on pages keeps a server that links a page to itself from
    // holding the poll forever.
    for (int page = 0; page < 100000; ++page) {
      GraphRequest request;
      request.url = url;
      GraphResponse response;
      int32_t code = connector::kOk;
      if (client_.Call(request, &response, &code) != GraphFailure::kNone) return code;
      if (response.status != 200) return CodeFor(response.status, connector::kInboxUnreadable);
      const nlohmann::json doc = nlohmann::json::parse(response.body, nullptr, false);
      const auto value = doc.is_object() ? doc.find("value") : doc.end();
      if (!doc.is_object() || value == doc.end() || !value->is_array()) {
        Complain("Graph: the folder's message list is not the JSON Graph gives");
        return connector::kInboxUnreadable;
      }
      for (const auto& item : *value) {
        const auto id = item.is_object() ? item.find("id") : item.end();
        if (!item.is_object() || id == item.end() || !id->is_string() ||
            !UsableId(id->get<std::string>())) {
          Complain("Graph: a listed message has no usable id; it is left in the folder");
          continue;
        }
        mail->push_back(ListedMail{id->get<std::string>(), 0});
      }
      const auto next = doc.find("@odata.nextLink");
      if (next == doc.end() || !next->is_string()) return connector::kOk;
      url = next->get<std::string>();
      if (!client_.SameOrigin(url)) {
        Complain("Graph: a paging link leads away from GraphUrl; it is not followed");
        return connector::kInboxUnreadable;
      }
    }
    return connector::kOk;
  }

  int32_t Fetch(const std::string& id, FetchedMail* mail) override {
    *mail = FetchedMail();
    if (!UsableId(id)) return connector::kBadMessageId;
    std::string path;
    platform::File file = NewTemporary(&path);
    if (!file.IsOpen()) {
      Complain("Graph: no temporary file can be made in " + TempDirectory());
      return connector::kInboxUnreadable;
    }
    FetchedMail owner = FetchedMail::Temporary(path);
    GraphRequest request;
    request.url = client_.UserUrl("/messages/" + GraphClient::Escape(id) + "/$value");
    request.sink = &file;
    GraphResponse response;
    int32_t code = connector::kOk;
    if (client_.Call(request, &response, &code) != GraphFailure::kNone) return code;
    if (response.status == 404) return connector::kBadMessageId;
    if (response.status != 200) return CodeFor(response.status, connector::kInboxUnreadable);
    if (!file.Close()) {
      Complain("Graph: the fetched mail could not be written to " + path);
      return connector::kInboxUnreadable;
    }
    *mail = std::move(owner);
    return connector::kOk;
  }

  int32_t Delete(const std::string& id) override {
    if (!UsableId(id)) return connector::kBadMessageId;
    GraphRequest request;
    request.method = "DELETE";
    request.url = client_.UserUrl("/messages/" + GraphClient::Escape(id));
    GraphResponse response;
    int32_t code = connector::kOk;
    if (client_.Call(request, &response, &code) != GraphFailure::kNone) return code;
    if (response.status == 404) return connector::kBadMessageId;
    if (response.status / 100 != 2) return CodeFor(response.status, connector::kDeleteFailed);
    return connector::kOk;
  }

  int32_t MoveToBadmail(const std::string& id) override {
    if (!UsableId(id)) return connector::kBadMessageId;
    // A kept folder id may name a folder someone removed since: one more
    // look-up tells that apart from a mail that is gone.
    for (int round = 0; round < 2; ++round) {
      const bool was_known = !badmail_id_.empty();
      std::string folder;
      const int32_t found = BadmailFolder(&folder);
      if (found != connector::kOk) return found;
      GraphRequest request;
      request.method = "POST";
      request.url = client_.UserUrl("/messages/" + GraphClient::Escape(id) + "/move");
      request.content_type = "application/json";
      const std::string body = nlohmann::json{{"destinationId", folder}}.dump();
      request.body = body;
      GraphResponse response;
      int32_t code = connector::kOk;
      if (client_.Call(request, &response, &code) != GraphFailure::kNone) return code;
      if (response.status / 100 == 2) return connector::kOk;
      if (response.status != 404) return CodeFor(response.status, connector::kMoveFailed);
      if (!was_known || round == 1) return connector::kBadMessageId;
      badmail_id_.clear();
    }
    return connector::kBadMessageId;
  }

 private:
  // The badmail folder's id, found by its display name or created.
  int32_t BadmailFolder(std::string* id) {
    if (!badmail_id_.empty()) {
      *id = badmail_id_;
      return connector::kOk;
    }
    for (int round = 0; round < 2; ++round) {
      GraphRequest find;
      find.url = client_.UserUrl(
          "/mailFolders?$select=id,displayName&$filter=" +
          GraphClient::Escape("displayName eq " + ODataString(settings_.badmail_folder)));
      GraphResponse response;
      int32_t code = connector::kOk;
      if (client_.Call(find, &response, &code) != GraphFailure::kNone) return code;
      if (response.status != 200) return CodeFor(response.status, connector::kBadmailFolderFailed);
      const nlohmann::json doc = nlohmann::json::parse(response.body, nullptr, false);
      const auto value = doc.is_object() ? doc.find("value") : doc.end();
      if (value != doc.end() && value->is_array()) {
        for (const auto& folder : *value) {
          if (folder.is_object() && folder.contains("id") && folder["id"].is_string()) {
            badmail_id_ = folder["id"].get<std::string>();
            *id = badmail_id_;
            return connector::kOk;
          }
        }
      }
      GraphRequest create;
      create.method = "POST";
      create.url = client_.UserUrl("/mailFolders");
      create.content_type = "application/json";
      const std::string body = nlohmann::json{{"displayName", settings_.badmail_folder}}.dump();
      create.body = body;
      if (client_.Call(create, &response, &code) != GraphFailure::kNone) return code;
      // 409: another gateway made it meanwhile; the next round finds it.
      if (response.status == 409) continue;
      if (response.status / 100 != 2)
        return CodeFor(response.status, connector::kBadmailFolderFailed);
      const nlohmann::json made = nlohmann::json::parse(response.body, nullptr, false);
      if (made.is_object() && made.contains("id") && made["id"].is_string()) {
        badmail_id_ = made["id"].get<std::string>();
        *id = badmail_id_;
        return connector::kOk;
      }
      Complain("Graph: the new badmail folder came back without an id");
      return connector::kBadmailFolderFailed;
    }
    return connector::kBadmailFolderFailed;
  }

  std::string TempDirectory() const {
    if (!settings_.temp_directory.empty()) return settings_.temp_directory;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
  }

  // A new file only this process made (O_EXCL), under a name no other
  // gateway picks.
  platform::File NewTemporary(std::string* path) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    for (int tries = 0; tries < 10; ++tries) {
      char name[64];
      std::snprintf(name, sizeof name, "/graph-mail-%08x%08x-%u.eml", random(), random(),
                    counter++);
      *path = TempDirectory() + name;
      platform::File file = platform::File::Open(*path, platform::File::Mode::kWriteNew,
                                                 platform::File::Share::kShared);
      if (file.IsOpen()) return file;
    }
    return platform::File();
  }

  std::shared_ptr<CredentialSource> owned_;  // null when the caller keeps it
  GraphStoreSettings settings_;
  GraphClient client_;
  std::string badmail_id_;
};

}  // namespace

std::unique_ptr<MailStore> MakeGraphStore(const GraphStoreSettings& settings,
                                          CredentialSource* credentials) {
  return std::make_unique<GraphStore>(settings, nullptr, credentials);
}

std::unique_ptr<MailStore> MakeGraphStore(const GraphStoreSettings& settings,
                                          std::shared_ptr<CredentialSource> credentials) {
  CredentialSource* source = credentials.get();
  return std::make_unique<GraphStore>(settings, std::move(credentials), source);
}

}  // namespace mailbox
