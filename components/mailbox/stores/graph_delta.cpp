// Layout: the file's text; a round (its pages, then applying it); the file;
// the wait.
#include "components/mailbox/stores/graph_delta.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "connector/contract.h"
#include "platform/files.h"
#include "platform/stop.h"
#include "platform/text.h"

namespace mailbox {
namespace {

using Clock = std::chrono::steady_clock;

// A bound on the pages of one round, so a server that links a page to
// itself cannot hold the poll forever.
constexpr int kMaxPages = 100000;

// A link from the file is a guess until Graph takes it: 400 or 404 to it
// (a link cut short, or to a folder no longer there) is no reason to fail
// the look when a first round may serve.
bool StartOver(const GraphResponse& response, bool from_file) {
  if (response.status == 410) return true;
  // Graph names a sync state it no longer has, or one it cannot read.
  std::string code = response.error_code;
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (response.status == 400 &&
      (code.find("syncstate") != std::string::npos || code == "resyncrequired")) {
    return true;
  }
  return from_file && (response.status == 400 || response.status == 404);
}

// 401 (after the one refresh) is a refused login; 5xx a server that cannot
// serve now; anything else a folder that cannot be read.
Result FailureOf(const GraphResponse& response) {
  const long status = response.status;
  return Result::Fail(
      status == 401 || status >= 500 ? connector::kConnectionFailed : connector::kInboxUnreadable,
      response.problem.empty() ? "Graph: the delta query answered " + std::to_string(status)
                               : response.problem);
}

std::string StringOf(const nlohmann::json& item, const char* name) {
  const auto it = item.find(name);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

// The folder of `path`: everything before its last slash.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Sleeps until `until` in steps that look for a stop request; false when
// one came.
bool SleepUntil(Clock::time_point until) {
  for (;;) {
    if (platform::StopRequested()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - now, std::chrono::milliseconds(platform::kStopCheckMs)));
  }
}

}  // namespace

// ---- the file's text ---------------------------------------------------------------

std::string FormatGraphDeltaState(const GraphDeltaState& state) {
  nlohmann::json mail = nlohmann::json::array();
  for (const auto& [id, received] : state.mail) mail.push_back({id, received});
  const nlohmann::json doc = {
      {"mailbox", state.mailbox}, {"deltaLink", state.link}, {"mail", std::move(mail)}};
  // Ids are Graph's, printable ASCII; anything else is escaped, never lost.
  return doc.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

bool ParseGraphDeltaState(std::string_view text, GraphDeltaState* state) {
  *state = GraphDeltaState();
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  const auto mail = doc.find("mail");
  GraphDeltaState read;
  read.mailbox = StringOf(doc, "mailbox");
  read.link = StringOf(doc, "deltaLink");
  if (read.mailbox.empty() || read.link.empty() || mail == doc.end() || !mail->is_array()) {
    return false;
  }
  for (const auto& item : *mail) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) {
      return false;
    }
    const std::string id = item[0].get<std::string>();
    if (id.empty()) return false;
    read.mail[id] = item[1].get<std::string>();
  }
  *state = std::move(read);
  return true;
}

// ---- a round -----------------------------------------------------------------------

GraphDelta::GraphDelta(GraphClient* client, std::string folder, int page_size, std::string file,
                       std::string mailbox, Notes* notes)
    : client_(client),
      folder_(std::move(folder)),
      page_size_(page_size),
      file_(std::move(file)),
      mailbox_(std::move(mailbox)),
      notes_(notes) {}

std::string GraphDelta::FirstUrl() const {
  return client_->UserUrl("/mailFolders/" + GraphClient::Escape(folder_) +
                          "/messages/delta?$select=id,receivedDateTime");
}

Result GraphDelta::Follow(bool* added) {
  *added = false;
  Load();
  // From the kept link, then, when Graph no longer takes it, one first
  // round; a first round refused the same way is a failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool first = link_.empty();
    std::vector<Entry> entries;
    std::string link;
    Result failed;
    const Round round =
        Pages(first ? FirstUrl() : link_, link_from_file_ && !first, &entries, &link, &failed);
    if (round == Round::kFailed) return failed;
    if (round == Round::kStartOver) {
      if (!first) {
        Note(notes_, "Graph: the delta link is no longer taken (" + failed.Text() +
                         "); the folder is listed whole");
      }
      link_.clear();
      link_from_file_ = false;
      continue;
    }
    *added = Apply(first, entries);
    const bool changed =
        first || *added ||
        std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.removed; });
    link_ = std::move(link);
    link_from_file_ = false;
    ++rounds_;
    followed_at_ = Clock::now();
    Save(changed);
    return Result::Ok();
  }
  return Result::Fail(connector::kInboxUnreadable,
                      "Graph: the delta query of the folder was refused twice over");
}

// The pages of one round from `url` on, their entries in order, and the
// delta link of the last page.
GraphDelta::Round GraphDelta::Pages(std::string url, bool from_file, std::vector<Entry>* entries,
                                    std::string* link, Result* failed) {
  for (int page = 0; page < kMaxPages; ++page) {
    if (!client_->SameOrigin(url)) {
      *failed = Result::Fail(connector::kInboxUnreadable,
                             "Graph: a delta link leads away from GraphUrl; it is not followed");
      return from_file ? Round::kStartOver : Round::kFailed;
    }
    GraphRequest request;
    request.url = url;
    request.headers.push_back("Prefer: odata.maxpagesize=" + std::to_string(page_size_));
    GraphResponse response;
    *failed = client_->Call(request, &response);
    if (!failed->ok()) return Round::kFailed;
    if (response.status != 200) {
      *failed = FailureOf(response);
      return StartOver(response, from_file) ? Round::kStartOver : Round::kFailed;
    }
    if (!ReadPage(response.body, entries, link, &url)) {
      *failed = Result::Fail(connector::kInboxUnreadable,
                             "Graph: the folder's delta page is not the JSON Graph gives");
      return Round::kFailed;
    }
    if (!link->empty()) return Round::kDone;
    if (url.empty()) {
      *failed = Result::Fail(connector::kInboxUnreadable,
                             "Graph: a delta page has neither a next link nor a delta link");
      return Round::kFailed;
    }
    // A page after the first is no longer the file's guess.
    from_file = false;
  }
  *failed = Result::Fail(connector::kInboxUnreadable, "Graph: the delta query never ended");
  return Round::kFailed;
}

// One delta page's entries appended to *entries (those without an id
// skipped), its delta link into *link (on the last page) and its next link
// into *next; false when the page is not the JSON Graph gives.
bool GraphDelta::ReadPage(const std::string& body, std::vector<Entry>* entries, std::string* link,
                          std::string* next) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  const auto value = doc.is_object() ? doc.find("value") : doc.end();
  if (!doc.is_object() || value == doc.end() || !value->is_array()) return false;
  for (const auto& item : *value) {
    if (!item.is_object()) continue;
    Entry entry{StringOf(item, "id"), StringOf(item, "receivedDateTime"),
                item.find("@removed") != item.end()};
    if (!entry.id.empty()) entries->push_back(std::move(entry));
  }
  *link = StringOf(doc, "@odata.deltaLink");
  *next = StringOf(doc, "@odata.nextLink");
  return true;
}

// The round's entries, in order, over the picture (over nothing for a
// first round, which lists the folder whole); true when a mail is new to it.
bool GraphDelta::Apply(bool first, const std::vector<Entry>& entries) {
  std::map<std::string, std::string> mail = first ? std::map<std::string, std::string>() : mail_;
  for (const Entry& e : entries) {
    if (e.removed) {
      mail.erase(e.id);
    } else {
      mail[e.id] = e.received;
    }
  }
  bool added = false;
  for (const auto& m : mail) added = added || mail_.count(m.first) == 0;
  mail_ = std::move(mail);
  return added;
}

std::vector<std::string> GraphDelta::Mail() const {
  std::vector<std::pair<std::string, std::string>> by_time;
  for (const auto& [id, received] : mail_) by_time.emplace_back(received, id);
  // Graph writes receivedDateTime as ISO 8601 in UTC, all alike, so the
  // text sorts as the time does.
  std::sort(by_time.begin(), by_time.end());
  std::vector<std::string> ids;
  ids.reserve(by_time.size());
  for (auto& m : by_time) ids.push_back(std::move(m.second));
  return ids;
}

// ---- the file ----------------------------------------------------------------------

// Once, before the first round: the link and picture of the file, when it
// is whole, of this mailbox and leads to GraphUrl.
void GraphDelta::Load() {
  if (loaded_) return;
  loaded_ = true;
  if (file_.empty()) return;
  std::string text;
  if (!platform::ReadWholeFile(file_, &text)) {
    if (errno != ENOENT) {
      Note(notes_, "Graph: " + file_ + " cannot be read (" + platform::ErrorText(errno) +
                       "); the folder is listed whole");
    }
    return;
  }
  GraphDeltaState state;
  if (!ParseGraphDeltaState(text, &state)) {
    Note(notes_, "Graph: " + file_ + " is not whole; the folder is listed whole");
    return;
  }
  // Another mailbox's: the settings changed since it was written.
  if (state.mailbox != mailbox_) return;
  if (!client_->SameOrigin(state.link)) {
    Note(notes_, "Graph: the delta link in " + file_ +
                     " leads away from GraphUrl; it is not followed, the folder is listed whole");
    return;
  }
  link_ = std::move(state.link);
  link_from_file_ = true;
  mail_ = std::move(state.mail);
}

// Replaces the file when the picture changed, when none was written yet,
// or when its link is old; a failure is said once and costs only a whole
// listing at the next start.
void GraphDelta::Save(bool changed) {
  if (file_.empty()) return;
  const Clock::time_point now = Clock::now();
  if (saved_ && !changed && now - saved_at_ < std::chrono::seconds(kRefreshLinkSeconds)) return;
  GraphDeltaState state{mailbox_, link_, mail_};
  const std::string tmp = file_ + ".new";
  std::string what;
  // A temporary left by a process that died is simply removed.
  platform::RemoveFile(tmp);
  platform::File file = platform::File::Open(tmp, platform::File::Mode::kWriteNewPrivate,
                                             platform::File::Share::kExclusive);
  if (!file.IsOpen()) {
    what = "cannot create " + tmp;
  } else if (!file.Write(FormatGraphDeltaState(state))) {
    what = "cannot write " + tmp;
  } else if (!file.Sync()) {
    what = "cannot sync " + tmp;
  } else if (!file.Close()) {
    what = "cannot close " + tmp;
  } else if (!platform::RenameFile(tmp, file_)) {
    what = "cannot rename " + tmp + " to " + file_;
  } else if (!platform::SyncDirectory(FolderOf(file_))) {
    what = "cannot sync the folder " + FolderOf(file_);
  }
  if (what.empty()) {
    saved_ = true;
    saved_at_ = now;
    return;
  }
  const int saved_errno = errno;
  file.Close();
  platform::RemoveFile(tmp);
  if (!save_failed_) {
    Note(notes_, "Graph: the delta link is not kept: " + what + ": " +
                     platform::ErrorText(saved_errno) + "; a restart lists the folder whole");
  }
  save_failed_ = true;
}

// ---- the wait ----------------------------------------------------------------------

MailStore::Wait GraphDelta::Wait(Clock::time_point until, std::chrono::milliseconds interval) {
  for (;;) {
    const Clock::time_point next =
        rounds_ ? std::min(until, followed_at_ + interval) : Clock::now();
    if (!SleepUntil(std::min(next, until))) return MailStore::Wait::kStopped;
    if (Clock::now() >= until) return MailStore::Wait::kTimeUp;
    bool added = false;
    const Result followed = Follow(&added);
    if (platform::StopRequested()) return MailStore::Wait::kStopped;
    if (!followed.ok()) {
      Note(notes_, followed.Text());
      return MailStore::Wait::kLost;
    }
    if (added) return MailStore::Wait::kNews;
  }
}

}  // namespace mailbox
