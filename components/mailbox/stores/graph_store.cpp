// Layout: small readers; the store (its calls, then listing, what was
// tried, and the badmail folder).
#include "components/mailbox/stores/graph_store.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "components/mailbox/stores/graph_delta.h"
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
Result FailureOf(const GraphResponse& response, int32_t otherwise) {
  const long status = response.status;
  return Result::Fail(status == 401 || status >= 500 ? connector::kConnectionFailed : otherwise,
                      response.problem);
}

// The "id" member of a JSON object; empty when it has none.
std::string IdOf(const nlohmann::json& item) {
  const auto id = item.is_object() ? item.find("id") : item.end();
  return item.is_object() && id != item.end() && id->is_string() ? id->get<std::string>() : "";
}

// Whose folder a kept delta link follows: another GraphUrl, GraphUser or
// GraphFolder does not go on from it.
std::string DeltaMailbox(const GraphStoreSettings& s) {
  return "graph " + s.account.base_url + " " + s.account.user + " " + s.folder;
}

// A bound on the tried ids kept: mail that can never be settled must not
// grow the process without end.
constexpr size_t kMaxTried = 100000;

class GraphStore : public MailStore {
 public:
  GraphStore(const GraphStoreSettings& settings, std::shared_ptr<CredentialSource> owned,
             CredentialSource* credentials, Notes* notes)
      : owned_(std::move(owned)),
        settings_(settings),
        client_(settings.account, credentials),
        notes_(notes),
        delta_(&client_, settings.folder, settings.page_size, settings.delta_file,
               DeltaMailbox(settings), notes) {}

  Result Check() override {
    GraphRequest request;
    request.url = client_.UserUrl("/mailFolders/" + GraphClient::Escape(settings_.folder) +
                                  "?$select=id,displayName");
    GraphResponse response;
    const Result called = client_.Call(request, &response);
    if (!called.ok()) return called;
    if (response.status != 200) return FailureOf(response, connector::kInboxUnreadable);
    std::string id;
    return BadmailFolder(&id);
  }

  Result List(std::vector<ListedMail>* mail) override {
    mail->clear();
    const bool untried = std::any_of(listing_.begin(), listing_.end(),
                                     [&](const auto& id) { return tried_.count(id) == 0; });
    if (!listed_ || !untried ||
        Clock::now() - listed_at_ >= std::chrono::seconds(kListingReuseSeconds)) {
      const Result listed = ListFolder();
      if (!listed.ok()) return listed;
    }
    for (const std::string& id : listing_) mail->push_back(ListedMail{id, 0});
    return Result::Ok();
  }

  Result Fetch(const std::string& id, FetchedMail* mail) override {
    *mail = FetchedMail();
    if (!UsableId(id)) return Result::Fail(connector::kBadMessageId, "");
    Tried(id);
    std::string path;
    platform::File file = NewFetchFile(settings_.temp_directory, "graph-mail-", &path);
    if (!file.IsOpen()) {
      return Result::Fail(
          connector::kInboxUnreadable,
          "Graph: no temporary file can be made in " + TempDirectory(settings_.temp_directory),
          errno);
    }
    FetchedMail owner = FetchedMail::Temporary(path);
    GraphRequest request;
    request.url = client_.UserUrl("/messages/" + GraphClient::Escape(id) + "/$value");
    // The answer is the MIME text itself.
    request.accept = "text/plain";
    request.sink = &file;
    request.max_sink_bytes = settings_.max_mail_bytes;
    GraphResponse response;
    const Result called = client_.Call(request, &response);
    if (!called.ok()) return called;
    if (response.too_large) {
      file.Close();
      return TooLarge(id);
    }
    if (response.status == 404) {
      Settled(id);
      return Result::Fail(connector::kBadMessageId, response.problem);
    }
    if (response.status != 200) return FailureOf(response, connector::kInboxUnreadable);
    if (!file.Close()) {
      return Result::Fail(connector::kInboxUnreadable,
                          "Graph: the fetched mail could not be written to " + path, errno);
    }
    *mail = std::move(owner);
    return Result::Ok();
  }

  Result Delete(const std::string& id) override {
    if (!UsableId(id)) return Result::Fail(connector::kBadMessageId, "");
    GraphRequest request;
    request.method = "DELETE";
    request.url = client_.UserUrl("/messages/" + GraphClient::Escape(id));
    GraphResponse response;
    const Result called = client_.Call(request, &response);
    if (!called.ok()) return called;
    if (response.status / 100 == 2) {
      Settled(id);
      return Result::Ok();
    }
    if (response.status != 404) return FailureOf(response, connector::kDeleteFailed);
    // Gone after an attempt whose answer was lost: that attempt did it.
    // libcurl also sends a request again by itself, unseen, when a kept
    // connection closed without a byte of answer; either way a mail this
    // process took is no longer waiting.
    const bool ours = response.attempts > 1 || tried_.count(id) > 0;
    Settled(id);
    return ours ? Result::Ok() : Result::Fail(connector::kBadMessageId, response.problem);
  }

  Result MoveToBadmail(const std::string& id) override {
    if (!UsableId(id)) return Result::Fail(connector::kBadMessageId, "");
    // A kept folder id may name a folder someone removed since: one more
    // look-up tells that apart from a mail that is gone.
    for (int round = 0; round < 2; ++round) {
      const bool was_known = !badmail_id_.empty();
      std::string folder;
      const Result found = BadmailFolder(&folder);
      if (!found.ok()) return found;
      GraphResponse response;
      const Result moved = MoveInto(id, folder, &response);
      if (!moved.ok()) return moved;
      if (response.status / 100 == 2) {
        Settled(id);
        return Result::Ok();
      }
      if (response.status != 404) return FailureOf(response, connector::kMoveFailed);
      // The answer to an attempt that moved it was lost.
      if (response.attempts > 1) {
        Settled(id);
        return Result::Ok();
      }
      if (!was_known || round == 1) {
        Settled(id);
        return Result::Fail(connector::kBadMessageId, response.problem);
      }
      badmail_id_.clear();
    }
    return Result::Fail(connector::kBadMessageId, "");
  }

  Wait WaitForNews(Clock::time_point until) override {
    if (settings_.delta_seconds <= 0) return Wait::kUnsupported;
    return delta_.Wait(until, std::chrono::seconds(settings_.delta_seconds));
  }

 private:
  // ---- listing ----

  // The folder's mail as the delta query shows it, oldest first, made the
  // listing served. A round WaitForNews made since the last listing, a
  // moment ago, is taken as it is: it is what the look would ask again.
  Result ListFolder() {
    const bool fresh = delta_.rounds() > listed_round_ &&
                       Clock::now() - delta_.followed_at() < std::chrono::seconds(1);
    if (!fresh) {
      bool added = false;
      const Result followed = delta_.Follow(&added);
      if (!followed.ok()) return followed;
    }
    listing_.clear();
    for (std::string& id : delta_.Mail()) {
      if (UsableId(id)) {
        listing_.push_back(std::move(id));
      } else {
        Note(notes_, "Graph: a listed message has no usable id; it is left in the folder");
      }
    }
    listed_ = true;
    listed_at_ = Clock::now();
    listed_round_ = delta_.rounds();
    return Result::Ok();
  }

  // ---- what was tried ----

  void Tried(const std::string& id) {
    if (tried_.size() >= kMaxTried) tried_.clear();
    tried_.insert(id);
  }

  // The mail left the folder (or was never there): neither listed nor tried.
  void Settled(const std::string& id) {
    tried_.erase(id);
    listing_.erase(std::remove(listing_.begin(), listing_.end(), id), listing_.end());
  }

  // The mail is larger than the gateway takes: it goes to badmail unread.
  Result TooLarge(const std::string& id) {
    const std::string line = "Graph: mail " + id + " has more than MaxMailSize (" +
                             std::to_string(settings_.max_mail_bytes) + " bytes); it is moved to " +
                             settings_.badmail_folder + " unread";
    const Result moved = MoveToBadmail(id);
    // Gone from the folder as far as the connector is concerned, or failing.
    if (!moved.ok()) Note(notes_, line);
    return moved.ok() ? Result::Fail(connector::kBadMessageId, line) : moved;
  }

  // ---- the badmail folder ----

  Result MoveInto(const std::string& id, const std::string& folder, GraphResponse* response) {
    GraphRequest request;
    request.method = "POST";
    request.url = client_.UserUrl("/messages/" + GraphClient::Escape(id) + "/move");
    request.content_type = "application/json";
    const std::string body = nlohmann::json{{"destinationId", folder}}.dump();
    request.body = body;
    return client_.Call(request, response);
  }

  // The badmail folder's id, kept, found by its display name or created.
  Result BadmailFolder(std::string* id) {
    // Made by another gateway meanwhile (409): the next round finds it.
    for (int round = 0; round < 2 && badmail_id_.empty(); ++round) {
      const Result found = FindBadmail();
      if (!found.ok()) return found;
      if (!badmail_id_.empty()) break;
      const Result made = CreateBadmail();
      if (!made.ok()) return made;
    }
    *id = badmail_id_;
    return badmail_id_.empty() ? Result::Fail(connector::kBadmailFolderFailed, "") : Result::Ok();
  }

  // Looks the folder up by its display name; badmail_id_ is set when found.
  Result FindBadmail() { return FindGraphFolder(&client_, settings_.badmail_folder, &badmail_id_); }

  // Makes the folder; badmail_id_ is set when made, and stays empty when
  // Graph says it exists (409): another gateway made it.
  Result CreateBadmail() {
    GraphRequest create;
    create.method = "POST";
    create.url = client_.UserUrl("/mailFolders");
    create.content_type = "application/json";
    const std::string body = nlohmann::json{{"displayName", settings_.badmail_folder}}.dump();
    create.body = body;
    GraphResponse response;
    const Result called = client_.Call(create, &response);
    if (!called.ok()) return called;
    if (response.status == 409) return Result::Ok();
    if (response.status / 100 != 2) return FailureOf(response, connector::kBadmailFolderFailed);
    badmail_id_ = IdOf(nlohmann::json::parse(response.body, nullptr, false));
    if (badmail_id_.empty()) {
      return Result::Fail(connector::kBadmailFolderFailed,
                          "Graph: the new badmail folder came back without an id");
    }
    return Result::Ok();
  }

  std::shared_ptr<CredentialSource> owned_;  // null when the caller keeps it
  GraphStoreSettings settings_;
  GraphClient client_;
  Notes* notes_;
  // The last listing: ids oldest first, less those gone, and when it was made.
  bool listed_ = false;
  Clock::time_point listed_at_;
  std::vector<std::string> listing_;
  uint64_t listed_round_ = 0;  // the delta round the listing was made from
  // The folder as the delta query shows it, and its link.
  GraphDelta delta_;
  // Fetched and not yet deleted, moved or found gone: a listing whose mail
  // was all tried is used up.
  std::set<std::string> tried_;
  std::string badmail_id_;  // empty until found or made
};

}  // namespace

Result FindGraphFolder(GraphClient* client, const std::string& display_name, std::string* id) {
  id->clear();
  GraphRequest find;
  find.url = client->UserUrl("/mailFolders?$select=id,displayName&$filter=" +
                             GraphClient::Escape("displayName eq " + ODataString(display_name)));
  GraphResponse response;
  const Result called = client->Call(find, &response);
  if (!called.ok()) return called;
  if (response.status != 200) return FailureOf(response, connector::kBadmailFolderFailed);
  const nlohmann::json doc = nlohmann::json::parse(response.body, nullptr, false);
  const auto value = doc.is_object() ? doc.find("value") : doc.end();
  if (value != doc.end() && value->is_array()) {
    for (const auto& folder : *value) {
      *id = IdOf(folder);
      if (!id->empty()) break;
    }
  }
  return Result::Ok();
}

std::unique_ptr<MailStore> MakeGraphStore(const GraphStoreSettings& settings,
                                          CredentialSource* credentials, Notes* notes) {
  return std::make_unique<GraphStore>(settings, nullptr, credentials, notes);
}

std::unique_ptr<MailStore> MakeGraphStore(const GraphStoreSettings& settings,
                                          std::shared_ptr<CredentialSource> credentials,
                                          Notes* notes) {
  CredentialSource* source = credentials.get();
  return std::make_unique<GraphStore>(settings, std::move(credentials), source, notes);
}

}  // namespace mailbox
