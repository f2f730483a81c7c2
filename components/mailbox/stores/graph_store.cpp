// Layout: small readers; the store (its calls, then listing, claims, what
// was tried, kept mail, and the folders).
#include "components/mailbox/stores/graph_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "components/mailbox/civil_time.h"
#include "components/mailbox/stores/graph_delta.h"
#include "connector/contract.h"
#include "platform/clock.h"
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

// Asked for with every call that names a mail by the id a claim gave it.
constexpr char kImmutableIds[] = "Prefer: IdType=\"ImmutableId\"";

// Pruning reads the whole processed folder; once an hour is enough.
constexpr int64_t kPruneEvery = 3600;

// A text member of a JSON object; empty when it has none.
std::string TextOf(const nlohmann::json& item, const char* name) {
  const auto it = item.is_object() ? item.find(name) : item.end();
  return item.is_object() && it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

// The array of items a Graph listing answers with ("value"); null when the
// answer is not one.
const nlohmann::json* ValuesOf(const nlohmann::json& doc) {
  const auto value = doc.is_object() ? doc.find("value") : doc.end();
  return value != doc.end() && value->is_array() ? &*value : nullptr;
}

// The id of the first folder of that display name among `folders` (a path
// under the user: the top-level folders, or a folder's children); empty
// when there is none.
Result FindNamedFolder(GraphClient* client, const std::string& folders,
                       const std::string& display_name, std::string* id, int32_t failed) {
  id->clear();
  GraphRequest find;
  find.url = client->UserUrl(folders + "?$select=id,displayName&$filter=" +
                             GraphClient::Escape("displayName eq " + ODataString(display_name)));
  GraphResponse response;
  const Result called = client->Call(find, &response);
  if (!called.ok()) return called;
  if (response.status != 200) return FailureOf(response, failed);
  const nlohmann::json doc = nlohmann::json::parse(response.body, nullptr, false);
  if (const nlohmann::json* values = ValuesOf(doc)) {
    for (const auto& folder : *values) {
      *id = IdOf(folder);
      if (!id->empty()) break;
    }
  }
  return Result::Ok();
}

// When a kept mail was moved into the processed folder: its last change,
// else its arrival, else 1970 (such a mail is pruned first). Graph writes
// both in ISO 8601, in UTC.
int64_t ProcessedAt(const nlohmann::json& item) {
  int64_t at = 0;
  if (Iso8601Seconds(TextOf(item, "lastModifiedDateTime"), &at) ||
      Iso8601Seconds(TextOf(item, "receivedDateTime"), &at)) {
    return std::max<int64_t>(at, 0);
  }
  return 0;
}

// A folder the store finds by its display name, inside a parent folder or
// at the top, and makes when missing.
struct NamedFolder {
  std::string name;
  int32_t failed;  // the code when it can be neither found nor made
  std::string id;  // empty until found or made
};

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
               DeltaMailbox(settings), notes),
        badmail_{settings.badmail_folder, connector::kBadmailFolderFailed, ""},
        processed_{settings.processed_folder, connector::kDeleteFailed, ""},
        claims_{kGraphClaimsFolder, connector::kInboxUnreadable, ""},
        claim_{settings.claim_folder.empty() ? platform::HostName() : settings.claim_folder,
               connector::kInboxUnreadable, ""} {
    if (claim_.name.empty()) claim_.name = "localhost";
  }

  Result Check() override {
    GraphRequest request;
    request.url = client_.UserUrl("/mailFolders/" + GraphClient::Escape(settings_.folder) +
                                  "?$select=id,displayName");
    GraphResponse response;
    const Result called = client_.Call(request, &response);
    if (!called.ok()) return called;
    if (response.status != 200) return FailureOf(response, connector::kInboxUnreadable);
    std::string id;
    return FolderId(&badmail_, "", &id);
  }

  // This gateway's claims left over come first, then the folder's mail.
  Result List(std::vector<ListedMail>* mail) override {
    mail->clear();
    const bool untried = std::any_of(listing_.begin(), listing_.end(),
                                     [&](const auto& id) { return tried_.count(id) == 0; });
    if (!listed_ || !untried ||
        Clock::now() - listed_at_ >= std::chrono::seconds(kListingReuseSeconds)) {
      std::vector<std::string> ids;
      Result listed = ListOwnClaims(&ids);
      if (!listed.ok()) return listed;
      SweepClaims();
      Prune();
      listed = ListFolder(&ids);
      if (!listed.ok()) return listed;
    }
    for (const std::string& id : listing_) mail->push_back(ListedMail{id, 0});
    return Result::Ok();
  }

  Result Fetch(const std::string& id, FetchedMail* mail) override {
    *mail = FetchedMail();
    if (!UsableId(id)) return Result::Fail(connector::kBadMessageId, "");
    Tried(id);
    std::string held = id;
    if (own_.count(id) == 0) {
      const Result claimed = Claim(id, &held);
      if (!claimed.ok()) return claimed;
    }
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
    request.url = client_.UserUrl("/messages/" + GraphClient::Escape(held) + "/$value");
    request.headers.push_back(kImmutableIds);
    // The answer is the MIME text itself.
    request.accept = "text/plain";
    request.sink = &file;
    request.max_sink_bytes = settings_.max_mail_bytes;
    GraphResponse response;
    const Result called = client_.Call(request, &response);
    if (!called.ok()) return called;
    if (response.too_large) {
      file.Close();
      return TooLarge(held, id);
    }
    if (response.status == 404) {
      Settled(held);
      return Result::Fail(connector::kBadMessageId, response.problem);
    }
    if (response.status != 200) return FailureOf(response, connector::kInboxUnreadable);
    if (!file.Close()) {
      return Result::Fail(connector::kInboxUnreadable,
                          "Graph: the fetched mail could not be written to " + path, errno);
    }
    *mail = std::move(owner);
    if (held != id) mail->set_id(held);
    return Result::Ok();
  }

  // A claimed mail not handed over waits in the folder again.
  void Release(const std::string& asked) override {
    const std::string id = Held(asked);
    if (!UsableId(id) || own_.count(id) == 0) return;
    GraphResponse response;
    const Result moved = MoveInto(id, settings_.folder, true, &response);
    if (moved.ok() && response.status / 100 == 2) {
      Settled(id);
      return;
    }
    Note(notes_, "Graph: the claimed mail " + id + " could not be given back to the folder; " +
                     "it is offered again at the next listing");
  }

  // Keeps the mail in the processed folder.
  Result Delete(const std::string& id) override {
    return MoveKept(id, &processed_, connector::kDeleteFailed);
  }

  Result MoveToBadmail(const std::string& id) override {
    return MoveKept(id, &badmail_, connector::kMoveFailed);
  }

  Result ListProcessed(std::vector<ProcessedMail>* mail) override {
    mail->clear();
    if (processed_.id.empty()) {
      const Result found = FindFolder(&processed_, "");
      if (!found.ok()) return found;
      if (processed_.id.empty()) return Result::Ok();  // nothing was kept yet
    }
    std::string url =
        client_.UserUrl("/mailFolders/" + GraphClient::Escape(processed_.id) +
                        "/messages?$select=id,receivedDateTime,lastModifiedDateTime&$top=1000");
    for (int page = 0; page < 100000 && !url.empty(); ++page) {
      GraphRequest request;
      request.url = url;
      request.headers.push_back(kImmutableIds);
      GraphResponse response;
      const Result called = client_.Call(request, &response);
      if (!called.ok()) return called;
      if (response.status == 404) processed_.id.clear();
      if (response.status != 200) return FailureOf(response, connector::kInboxUnreadable);
      const Result read = ReadProcessedPage(response.body, mail, &url);
      if (!read.ok()) return read;
      if (!url.empty() && !client_.SameOrigin(url)) {
        return Result::Fail(connector::kInboxUnreadable,
                            "Graph: a paging link leads away from GraphUrl; it is not followed");
      }
    }
    std::sort(mail->begin(), mail->end(), [](const ProcessedMail& a, const ProcessedMail& b) {
      return a.processed_at != b.processed_at ? a.processed_at < b.processed_at : a.id < b.id;
    });
    return Result::Ok();
  }

  // Only a mail in the processed folder now: one that waits, or that
  // another gateway claimed since, stays where it is.
  Result PutBack(const std::string& id) override {
    if (!UsableId(id)) return Result::Fail(connector::kBadMessageId, "");
    std::string where;
    const Result looked = FolderOf(id, &where);
    if (!looked.ok()) return looked;
    if (processed_.id.empty()) {
      const Result found = FindFolder(&processed_, "");
      if (!found.ok()) return found;
    }
    if (where.empty() || where != processed_.id) {
      return Result::Fail(connector::kBadMessageId, "");
    }
    GraphResponse response;
    const Result moved = MoveInto(id, settings_.folder, true, &response);
    if (!moved.ok()) return moved;
    if (response.status / 100 == 2 || (response.status == 404 && response.attempts > 1)) {
      return Result::Ok();
    }
    if (response.status == 404) return Result::Fail(connector::kBadMessageId, response.problem);
    return FailureOf(response, connector::kMoveFailed);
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
  Result ListFolder(std::vector<std::string>* ids) {
    const bool fresh = delta_.rounds() > listed_round_ &&
                       Clock::now() - delta_.followed_at() < std::chrono::seconds(1);
    if (!fresh) {
      bool added = false;
      const Result followed = delta_.Follow(&added);
      if (!followed.ok()) return followed;
    }
    listing_ = std::move(*ids);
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

  // One page of a folder's listing: its usable ids appended to *ids, its
  // link to the next page into *next (empty on the last).
  Result ReadPage(const std::string& body, std::vector<std::string>* ids, std::string* next) {
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    const nlohmann::json* values = ValuesOf(doc);
    if (!values) {
      return Result::Fail(connector::kInboxUnreadable,
                          "Graph: the folder's message list is not the JSON Graph gives");
    }
    for (const auto& item : *values) {
      const std::string id = IdOf(item);
      if (UsableId(id)) {
        ids->push_back(id);
      } else {
        Note(notes_, "Graph: a listed message has no usable id; it is left in the folder");
      }
    }
    *next = TextOf(doc, "@odata.nextLink");
    return Result::Ok();
  }

  // ---- claims ----

  // The mail in this gateway's claim folder, by their immutable ids: what
  // a process before this one claimed and did not finish, or what this one
  // could not read or give back. Its folder is made when missing.
  Result ListOwnClaims(std::vector<std::string>* ids) {
    for (int round = 0; round < 2; ++round) {
      std::string folder;
      const Result found = ClaimFolder(&folder);
      if (!found.ok()) return found;
      GraphRequest request;
      request.url = client_.UserUrl("/mailFolders/" + GraphClient::Escape(folder) +
                                    "/messages?$select=id&$top=1000");
      request.headers.push_back(kImmutableIds);
      GraphResponse response;
      const Result called = client_.Call(request, &response);
      if (!called.ok()) return called;
      if (response.status == 404 && round == 0) {
        // Removed by someone since: made again.
        claim_.id.clear();
        claims_.id.clear();
        continue;
      }
      if (response.status != 200) return FailureOf(response, connector::kInboxUnreadable);
      std::string next;
      std::vector<std::string> own;
      const Result read = ReadPage(response.body, &own, &next);
      if (!read.ok()) return read;
      own_ = std::set<std::string>(own.begin(), own.end());
      ids->insert(ids->end(), own.begin(), own.end());
      return Result::Ok();
    }
    return Result::Fail(connector::kInboxUnreadable, "");
  }

  // Moves the mail into this gateway's claim folder by the id the listing
  // gave; *held gets its immutable id. kBadMessageId when another gateway
  // moved it first (or it is gone).
  Result Claim(const std::string& id, std::string* held) {
    std::string folder;
    const Result found = ClaimFolder(&folder);
    if (!found.ok()) return found;
    GraphResponse response;
    // The id is the listing's, which the move changes; only the answer
    // gives the immutable one.
    const Result called = MoveInto(id, folder, true, &response);
    if (!called.ok()) return called;
    if (response.status == 404) {
      // A claim whose answer was lost is found in the claim folder at the
      // next listing, and finished then.
      Settled(id);
      return Result::Fail(connector::kBadMessageId, response.problem);
    }
    if (response.status / 100 != 2) return FailureOf(response, connector::kInboxUnreadable);
    Settled(id);
    *held = IdOf(nlohmann::json::parse(response.body, nullptr, false));
    if (!UsableId(*held)) {
      return Result::Fail(
          connector::kInboxUnreadable,
          "Graph: a claimed mail came back without a usable id; it stays in " + claim_.name);
    }
    own_.insert(*held);
    Tried(*held);
    if (renamed_.size() >= kMaxTried) renamed_.clear();
    renamed_[id] = *held;
    return Result::Ok();
  }

  // Gives the claims of other gateways that stayed longer than ClaimTimeout,
  // as this gateway saw them, back to the folder. A failure is noted; the
  // next sweep tries again.
  void SweepClaims() {
    const auto now = Clock::now();
    const auto every = std::chrono::seconds(
        std::max(1, std::min(kListingReuseSeconds, settings_.claim_timeout_seconds / 4)));
    if (swept_ && now - swept_at_ < every) return;
    swept_ = true;
    swept_at_ = now;
    std::vector<NamedFolder> others;
    const Result listed = OtherClaimFolders(&others);
    if (!listed.ok()) {
      Note(notes_, "Graph: the other gateways' claims could not be looked at: " + listed.Text());
      return;
    }
    std::map<std::string, Clock::time_point> seen;
    for (const NamedFolder& folder : others) {
      std::vector<std::string> ids;
      GraphRequest request;
      request.url = client_.UserUrl("/mailFolders/" + GraphClient::Escape(folder.id) +
                                    "/messages?$select=id&$top=1000");
      GraphResponse response;
      if (!client_.Call(request, &response).ok() || response.status != 200) continue;
      std::string next;
      if (!ReadPage(response.body, &ids, &next).ok()) continue;
      for (const std::string& id : ids) {
        const auto first = seen_.find(id);
        const auto at = first == seen_.end() ? now : first->second;
        if (now - at < std::chrono::seconds(settings_.claim_timeout_seconds)) {
          seen.emplace(id, at);
          continue;
        }
        GraphResponse moved;
        if (MoveInto(id, settings_.folder, false, &moved).ok() && moved.status / 100 == 2) {
          Note(notes_, "Graph: a claim of " + folder.name + " lapsed after " +
                           std::to_string(settings_.claim_timeout_seconds) +
                           " seconds (ClaimTimeout); the mail waits in the folder again");
        } else if (moved.status != 404) {
          seen.emplace(id, at);
        }
      }
    }
    seen_ = std::move(seen);
  }

  // The claim folders of other gateways, with their display names.
  Result OtherClaimFolders(std::vector<NamedFolder>* folders) {
    std::string own;
    const Result found = ClaimFolder(&own);
    if (!found.ok()) return found;
    GraphRequest request;
    request.url = client_.UserUrl("/mailFolders/" + GraphClient::Escape(claims_.id) +
                                  "/childFolders?$select=id,displayName&$top=1000");
    GraphResponse response;
    const Result called = client_.Call(request, &response);
    if (!called.ok()) return called;
    if (response.status != 200) return FailureOf(response, connector::kInboxUnreadable);
    const nlohmann::json doc = nlohmann::json::parse(response.body, nullptr, false);
    const nlohmann::json* values = ValuesOf(doc);
    if (!values) return Result::Ok();
    for (const auto& item : *values) {
      const std::string id = IdOf(item);
      if (!id.empty() && id != own) {
        folders->push_back({TextOf(item, "displayName"), connector::kInboxUnreadable, id});
      }
    }
    return Result::Ok();
  }

  Result ClaimFolder(std::string* id) {
    std::string parent;
    const Result up = FolderId(&claims_, "", &parent);
    if (!up.ok()) return up;
    return FolderId(&claim_, parent, id);
  }

  // ---- what was tried ----

  void Tried(const std::string& id) {
    if (tried_.size() >= kMaxTried) tried_.clear();
    tried_.insert(id);
  }

  // The id a mail claimed in this process goes by, for the one the listing
  // gave too.
  std::string Held(const std::string& id) const {
    const auto it = renamed_.find(id);
    return it == renamed_.end() ? id : it->second;
  }

  // The mail left the folder (or was never there): neither listed nor tried.
  void Settled(const std::string& id) {
    tried_.erase(id);
    own_.erase(id);
    for (auto it = renamed_.begin(); it != renamed_.end();) {
      it = it->second == id ? renamed_.erase(it) : std::next(it);
    }
    listing_.erase(std::remove(listing_.begin(), listing_.end(), id), listing_.end());
  }

  // The mail is larger than the gateway takes: it goes to badmail unread.
  Result TooLarge(const std::string& id, const std::string& listed) {
    const std::string line = "Graph: mail " + listed + " has more than MaxMailSize (" +
                             std::to_string(settings_.max_mail_bytes) + " bytes); it is moved to " +
                             settings_.badmail_folder + " unread";
    const Result moved = MoveToBadmail(id);
    // Gone from the folder as far as the connector is concerned, or failing.
    if (!moved.ok()) Note(notes_, line);
    return moved.ok() ? Result::Fail(connector::kBadMessageId, line) : moved;
  }

  // ---- kept mail ----

  // Deletes kept mail older than KeepProcessedDays, once an hour of this
  // store's life. A failure is noted; the next prune tries again.
  void Prune() {
    const int64_t now = platform::Now();
    if (last_prune_ != INT64_MIN && now - last_prune_ < kPruneEvery && now >= last_prune_) return;
    last_prune_ = now;
    std::vector<ProcessedMail> kept;
    const Result listed = ListProcessed(&kept);
    if (!listed.ok()) {
      Note(notes_, "Graph: the processed folder could not be pruned: " + listed.Text());
      return;
    }
    const int64_t keep = int64_t{settings_.keep_processed_days} * 86400;
    for (const ProcessedMail& m : kept) {
      if (now - m.processed_at < keep) break;  // oldest first
      GraphRequest request;
      request.method = "DELETE";
      request.url = client_.UserUrl("/messages/" + GraphClient::Escape(m.id));
      request.headers.push_back(kImmutableIds);
      GraphResponse response;
      const Result called = client_.Call(request, &response);
      if (!called.ok() || (response.status / 100 != 2 && response.status != 404)) {
        Note(notes_, "Graph: the kept mail " + m.id +
                         " could not be removed after KeepProcessedDays: " +
                         (called.ok() ? response.problem : called.Text()));
        return;
      }
    }
  }

  // One page of the processed folder's listing: its mail with usable ids
  // appended to *mail, its link to the next page into *next (empty on the
  // last).
  Result ReadProcessedPage(const std::string& body, std::vector<ProcessedMail>* mail,
                           std::string* next) {
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    const nlohmann::json* values = ValuesOf(doc);
    if (!values) {
      return Result::Fail(connector::kInboxUnreadable,
                          "Graph: the processed folder's list is not the JSON Graph gives");
    }
    for (const auto& item : *values) {
      const std::string id = IdOf(item);
      if (UsableId(id)) mail->push_back({id, ProcessedAt(item)});
    }
    *next = TextOf(doc, "@odata.nextLink");
    return Result::Ok();
  }

  // The id of the folder a mail is in now into *folder; empty for a mail
  // that is gone.
  Result FolderOf(const std::string& id, std::string* folder) {
    folder->clear();
    GraphRequest request;
    request.url =
        client_.UserUrl("/messages/" + GraphClient::Escape(id) + "?$select=id,parentFolderId");
    request.headers.push_back(kImmutableIds);
    GraphResponse response;
    const Result called = client_.Call(request, &response);
    if (!called.ok()) return called;
    if (response.status == 404) return Result::Ok();
    if (response.status != 200) return FailureOf(response, connector::kMoveFailed);
    *folder = TextOf(nlohmann::json::parse(response.body, nullptr, false), "parentFolderId");
    return Result::Ok();
  }

  // ---- folders ----

  // Moves a claimed mail into a kept folder (processed or badmail), looked
  // up again once when its kept id may name a folder someone removed.
  Result MoveKept(const std::string& asked, NamedFolder* folder, int32_t failed) {
    if (!UsableId(asked)) return Result::Fail(connector::kBadMessageId, "");
    const std::string id = Held(asked);
    for (int round = 0; round < 2; ++round) {
      const bool was_known = !folder->id.empty();
      std::string target;
      const Result found = FolderId(folder, "", &target);
      if (!found.ok()) return found;
      GraphResponse response;
      const Result moved = MoveInto(id, target, true, &response);
      if (!moved.ok()) return moved;
      // A 404 after an attempt whose answer was lost: that one moved it.
      if (response.status / 100 == 2 || (response.status == 404 && response.attempts > 1)) {
        Settled(id);
        return Result::Ok();
      }
      if (response.status != 404) return FailureOf(response, failed);
      if (!was_known || round == 1) {
        Settled(id);
        return Result::Fail(connector::kBadMessageId, response.problem);
      }
      folder->id.clear();
    }
    return Result::Fail(connector::kBadMessageId, "");
  }

  // POST .../move; `immutable`: the answer names the mail by its immutable
  // id (the id asked by may be either kind).
  Result MoveInto(const std::string& id, const std::string& folder, bool immutable,
                  GraphResponse* response) {
    GraphRequest request;
    request.method = "POST";
    request.url = client_.UserUrl("/messages/" + GraphClient::Escape(id) + "/move");
    request.content_type = "application/json";
    if (immutable) request.headers.push_back(kImmutableIds);
    const std::string body = nlohmann::json{{"destinationId", folder}}.dump();
    request.body = body;
    return client_.Call(request, response);
  }

  // The folder's id, kept, found by its display name (inside `parent`, or
  // at the top when empty) or made.
  Result FolderId(NamedFolder* folder, const std::string& parent, std::string* id) {
    // Made by another gateway meanwhile (409): the next round finds it.
    for (int round = 0; round < 2 && folder->id.empty(); ++round) {
      const Result found = FindFolder(folder, parent);
      if (!found.ok()) return found;
      if (!folder->id.empty()) break;
      const Result made = MakeFolder(folder, parent);
      if (!made.ok()) return made;
    }
    *id = folder->id;
    return folder->id.empty() ? Result::Fail(folder->failed, "") : Result::Ok();
  }

  Result FindFolder(NamedFolder* folder, const std::string& parent) {
    const std::string folders =
        parent.empty() ? std::string("/mailFolders")
                       : "/mailFolders/" + GraphClient::Escape(parent) + "/childFolders";
    return FindNamedFolder(&client_, folders, folder->name, &folder->id, folder->failed);
  }

  // Makes the folder; its id is kept when made, and stays empty when Graph
  // says it exists (409): another gateway made it.
  Result MakeFolder(NamedFolder* folder, const std::string& parent) {
    GraphRequest create;
    create.method = "POST";
    create.url = client_.UserUrl(parent.empty() ? std::string("/mailFolders")
                                                : "/mailFolders/" + GraphClient::Escape(parent) +
                                                      "/childFolders");
    create.content_type = "application/json";
    const std::string body = nlohmann::json{{"displayName", folder->name}}.dump();
    create.body = body;
    GraphResponse response;
    const Result called = client_.Call(create, &response);
    if (!called.ok()) return called;
    if (response.status == 409) return Result::Ok();
    if (response.status / 100 != 2) return FailureOf(response, folder->failed);
    folder->id = IdOf(nlohmann::json::parse(response.body, nullptr, false));
    if (folder->id.empty()) {
      return Result::Fail(folder->failed,
                          "Graph: the new folder " + folder->name + " came back without an id");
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
  // Immutable ids of the mail in this gateway's claim folder, as last
  // listed, and those claimed since: fetched without a claim.
  std::set<std::string> own_;
  // The id the listing gave a mail claimed in this process, and the one it
  // goes by now, until it is settled.
  std::map<std::string, std::string> renamed_;
  // Other gateways' claims by the id they have there, with when this
  // gateway first saw each; and when it last looked.
  std::map<std::string, Clock::time_point> seen_;
  bool swept_ = false;
  Clock::time_point swept_at_;
  int64_t last_prune_ = INT64_MIN;
  NamedFolder badmail_, processed_, claims_, claim_;
};

}  // namespace

Result FindGraphFolder(GraphClient* client, const std::string& display_name, std::string* id,
                       int32_t failed) {
  return FindNamedFolder(client, "/mailFolders", display_name, id, failed);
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
