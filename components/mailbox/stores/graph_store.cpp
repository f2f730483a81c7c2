#include "components/mailbox/stores/graph_store.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "components/mailbox/complain.h"
#include "connector/contract.h"
#include "platform/files.h"

namespace mailbox {
namespace {

using Clock = std::chrono::steady_clock;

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

// ---- What the process keeps ------------------------------------------------

// One folder of one mailbox.
struct Folder {
  bool listed = false;
  Clock::time_point listed_at;
  std::vector<std::string> listing;  // the last listing's ids, oldest first, less those gone
  // Fetched in this process and not yet deleted, moved or found gone: a
  // listing whose mail was all tried is used up, and a page of nothing
  // else leads on to the next page.
  std::set<std::string> tried;
};

// A bound on the tried ids kept: mail that can never be settled must not
// grow the process without end.
constexpr size_t kMaxTried = 100000;

// Every store of the process, across the connector's calls. Calls come on
// the service's thread, but a watch loop may call from another: each use
// holds the lock, never across a call to Graph.
struct Kept {
  std::mutex lock;
  std::map<std::string, Folder> folders;       // by URL, user and folder
  std::map<std::string, std::string> badmail;  // folder id by URL, user and display name
};
Kept& TheKept() {
  static Kept* kept = new Kept();
  return *kept;
}

class GraphStore : public MailStore {
 public:
  GraphStore(const GraphStoreSettings& settings, std::shared_ptr<CredentialSource> owned,
             CredentialSource* credentials)
      : owned_(std::move(owned)),
        settings_(settings),
        client_(settings.account, credentials),
        folder_key_(client_.account().base_url + '\n' + settings.account.user + '\n' +
                    settings.folder),
        badmail_key_(client_.account().base_url + '\n' + settings.account.user + '\n' +
                     settings.badmail_folder) {}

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
    {
      Kept& kept = TheKept();
      std::lock_guard<std::mutex> hold(kept.lock);
      const Folder& f = kept.folders[folder_key_];
      const auto age = Clock::now() - f.listed_at;
      const bool untried = std::any_of(f.listing.begin(), f.listing.end(),
                                       [&](const auto& id) { return f.tried.count(id) == 0; });
      if (f.listed && untried && age < std::chrono::seconds(kListingReuseSeconds)) {
        for (const std::string& id : f.listing) mail->push_back(ListedMail{id, 0});
        return connector::kOk;
      }
    }
    std::vector<std::string> ids;
    const int32_t listed = ListFolder(&ids);
    if (listed != connector::kOk) return listed;
    Kept& kept = TheKept();
    std::lock_guard<std::mutex> hold(kept.lock);
    Folder& f = kept.folders[folder_key_];
    f.listed = true;
    f.listed_at = Clock::now();
    f.listing = ids;
    for (const std::string& id : ids) mail->push_back(ListedMail{id, 0});
    return connector::kOk;
  }

  int32_t Fetch(const std::string& id, FetchedMail* mail) override {
    *mail = FetchedMail();
    if (!UsableId(id)) return connector::kBadMessageId;
    Tried(id);
    std::string path;
    platform::File file = NewTemporary(&path);
    if (!file.IsOpen()) {
      ComplainOfCall("Graph: no temporary file can be made in " + TempDirectory());
      return connector::kInboxUnreadable;
    }
    FetchedMail owner = FetchedMail::Temporary(path);
    GraphRequest request;
    request.url = client_.UserUrl("/messages/" + GraphClient::Escape(id) + "/$value");
    // The answer is the MIME text itself.
    request.accept = "text/plain";
    request.sink = &file;
    request.max_sink_bytes = settings_.max_mail_bytes;
    GraphResponse response;
    int32_t code = connector::kOk;
    const GraphFailure failure = client_.Call(request, &response, &code);
    if (failure == GraphFailure::kTooLarge) {
      file.Close();
      return TooLarge(id);
    }
    if (failure != GraphFailure::kNone) return code;
    if (response.status == 404) {
      Settled(id);
      return connector::kBadMessageId;
    }
    if (response.status != 200) return CodeFor(response.status, connector::kInboxUnreadable);
    if (!file.Close()) {
      ComplainOfCall("Graph: the fetched mail could not be written to " + path);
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
    if (response.status / 100 == 2) {
      Settled(id);
      return connector::kOk;
    }
    if (response.status == 404) {
      // Gone after an attempt whose answer was lost: that attempt did it.
      // libcurl also sends a request again by itself, unseen, when a kept
      // connection closed without a byte of answer; either way a mail this
      // process took is no longer waiting.
      const bool ours = response.attempts > 1 || WasTried(id);
      Settled(id);
      return ours ? connector::kOk : connector::kBadMessageId;
    }
    return CodeFor(response.status, connector::kDeleteFailed);
  }

  int32_t MoveToBadmail(const std::string& id) override {
    if (!UsableId(id)) return connector::kBadMessageId;
    // A kept folder id may name a folder someone removed since: one more
    // look-up tells that apart from a mail that is gone.
    for (int round = 0; round < 2; ++round) {
      std::string folder;
      const bool was_known = KnownBadmail(&folder);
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
      if (response.status / 100 == 2) {
        Settled(id);
        return connector::kOk;
      }
      if (response.status != 404) return CodeFor(response.status, connector::kMoveFailed);
      if (response.attempts > 1) {
        // The answer to an attempt that moved it was lost.
        Settled(id);
        return connector::kOk;
      }
      if (!was_known || round == 1) {
        Settled(id);
        return connector::kBadMessageId;
      }
      ForgetBadmail();
    }
    return connector::kBadMessageId;
  }

 private:
  // The oldest page of the folder; while every mail on the pages so far
  // was tried already (mail that cannot be settled, at the head of the
  // folder), the next page too.
  int32_t ListFolder(std::vector<std::string>* ids) {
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
        ids->push_back(id->get<std::string>());
      }
      const auto next = doc.find("@odata.nextLink");
      if (next == doc.end() || !next->is_string() || !AllTried(*ids)) return connector::kOk;
      url = next->get<std::string>();
      if (!client_.SameOrigin(url)) {
        Complain("Graph: a paging link leads away from GraphUrl; it is not followed");
        return connector::kInboxUnreadable;
      }
    }
    return connector::kOk;
  }

  bool AllTried(const std::vector<std::string>& ids) {
    Kept& kept = TheKept();
    std::lock_guard<std::mutex> hold(kept.lock);
    const Folder& f = kept.folders[folder_key_];
    return std::all_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return f.tried.count(id) > 0; });
  }

  bool WasTried(const std::string& id) {
    Kept& kept = TheKept();
    std::lock_guard<std::mutex> hold(kept.lock);
    return kept.folders[folder_key_].tried.count(id) > 0;
  }

  void Tried(const std::string& id) {
    Kept& kept = TheKept();
    std::lock_guard<std::mutex> hold(kept.lock);
    Folder& f = kept.folders[folder_key_];
    if (f.tried.size() >= kMaxTried) f.tried.clear();
    f.tried.insert(id);
  }

  // The mail left the folder (or was never there): neither listed nor tried.
  void Settled(const std::string& id) {
    Kept& kept = TheKept();
    std::lock_guard<std::mutex> hold(kept.lock);
    Folder& f = kept.folders[folder_key_];
    f.tried.erase(id);
    f.listing.erase(std::remove(f.listing.begin(), f.listing.end(), id), f.listing.end());
  }

  // The mail is larger than the gateway takes: it goes to badmail unread.
  int32_t TooLarge(const std::string& id) {
    Complain("Graph: mail " + id + " has more than MaxMailSize (" +
             std::to_string(settings_.max_mail_bytes) + " bytes); it is moved to " +
             settings_.badmail_folder + " unread");
    const int32_t moved = MoveToBadmail(id);
    // Gone from the folder as far as the connector is concerned, or failing.
    return moved == connector::kOk ? connector::kBadMessageId : moved;
  }

  bool KnownBadmail(std::string* id) {
    Kept& kept = TheKept();
    std::lock_guard<std::mutex> hold(kept.lock);
    const auto found = kept.badmail.find(badmail_key_);
    if (found == kept.badmail.end()) return false;
    *id = found->second;
    return true;
  }

  void KeepBadmail(const std::string& id) {
    Kept& kept = TheKept();
    std::lock_guard<std::mutex> hold(kept.lock);
    kept.badmail[badmail_key_] = id;
  }

  void ForgetBadmail() {
    Kept& kept = TheKept();
    std::lock_guard<std::mutex> hold(kept.lock);
    kept.badmail.erase(badmail_key_);
  }

  // The badmail folder's id, kept, found by its display name or created.
  int32_t BadmailFolder(std::string* id) {
    if (KnownBadmail(id)) return connector::kOk;
    for (int round = 0; round < 2; ++round) {
      const int32_t found = FindGraphFolder(&client_, settings_.badmail_folder, id);
      if (found != connector::kOk) return found;
      if (!id->empty()) {
        KeepBadmail(*id);
        return connector::kOk;
      }
      GraphResponse response;
      int32_t code = connector::kOk;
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
        *id = made["id"].get<std::string>();
        KeepBadmail(*id);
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

  // A new file only this process made and only its owner may read (O_EXCL,
  // mode 0600, never through a link), under a name no other gateway picks.
  platform::File NewTemporary(std::string* path) {
    static const char kHex[] = "0123456789abcdef";
    for (int tries = 0; tries < 10; ++tries) {
      unsigned char random[12];
      if (RAND_bytes(random, sizeof random) != 1) return platform::File();
      std::string name = "/graph-mail-";
      for (unsigned char c : random) {
        name += kHex[c >> 4];
        name += kHex[c & 15];
      }
      *path = TempDirectory() + name + ".eml";
      platform::File file = platform::File::Open(*path, platform::File::Mode::kWriteNewPrivate,
                                                 platform::File::Share::kShared);
      if (file.IsOpen()) return file;
    }
    return platform::File();
  }

  std::shared_ptr<CredentialSource> owned_;  // null when the caller keeps it
  GraphStoreSettings settings_;
  GraphClient client_;
  const std::string folder_key_;
  const std::string badmail_key_;
};

}  // namespace

void ForgetGraphListings() {
  Kept& kept = TheKept();
  std::lock_guard<std::mutex> hold(kept.lock);
  kept.folders.clear();
  kept.badmail.clear();
}

int32_t FindGraphFolder(GraphClient* client, const std::string& display_name, std::string* id) {
  id->clear();
  GraphRequest find;
  find.url = client->UserUrl("/mailFolders?$select=id,displayName&$filter=" +
                             GraphClient::Escape("displayName eq " + ODataString(display_name)));
  GraphResponse response;
  int32_t code = connector::kOk;
  if (client->Call(find, &response, &code) != GraphFailure::kNone) return code;
  if (response.status != 200) return CodeFor(response.status, connector::kBadmailFolderFailed);
  const nlohmann::json doc = nlohmann::json::parse(response.body, nullptr, false);
  const auto value = doc.is_object() ? doc.find("value") : doc.end();
  if (value == doc.end() || !value->is_array()) return connector::kOk;
  for (const auto& folder : *value) {
    if (folder.is_object() && folder.contains("id") && folder["id"].is_string()) {
      *id = folder["id"].get<std::string>();
      return connector::kOk;
    }
  }
  return connector::kOk;
}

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
