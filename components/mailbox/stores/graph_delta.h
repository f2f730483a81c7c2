// A Graph mail folder followed by the delta query, for the Graph store: what
// the folder holds, kept up to date by asking Graph only what changed.
//
//   first round  GET /users/{user}/mailFolders/{folder}/messages/delta
//                      ?$select=id,receivedDateTime
//                    Prefer: odata.maxpagesize=N
//                (every mail of the folder, over @odata.nextLink pages)
//   later rounds GET the @odata.deltaLink the last round ended with
//                (the mail new or changed since, and the mail gone from the
//                folder as {"id": ..., "@removed": {...}}; on a quiet
//                folder one request with nothing in it)
//
// The folder's mail is kept whole, not only what changed: a mail still in
// the folder that a poll could not convert (the server refused its delete,
// say) is listed at every look after, though no later round mentions it
// again. Keeping the whole picture, rather than listing the folder whole
// again whenever a look left mail behind, is what keeps a quiet look at one
// request even while such mail waits; a gateway's inbox holds only the mail
// not yet converted, so the picture stays small.
//
// A round is applied only once it has its delta link: one that fails half
// way leaves the picture and the link as they were, and the next round
// starts again from the same link. A link Graph no longer takes (410 Gone,
// a sync state it has dropped, 400 or 404 to a link from the file) starts a
// fresh first round, whose picture replaces the old one whole.
//
// The link and the picture it belongs to are kept in a small private file
// (the output directory's "graph delta.json", beside the settling journal),
// so a restart goes on from the link instead of listing the folder again.
// It is replaced whole (written under a temporary name, synced, renamed)
// when the picture changed, and at least every kRefreshLinkSeconds while
// rounds go on, so the kept link is never much older than the one in use.
// A file that is not whole, names another mailbox (GraphUrl, GraphUser and
// GraphFolder) or holds a link away from GraphUrl's host is not used: the
// folder is then listed whole, and the file replaced after that round.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "components/mailbox/net/graph_client.h"
#include "components/mailbox/result.h"
#include "components/mailbox/stores/store.h"

namespace mailbox {

// The file's name in the output directory: with a blank, which no folder
// the connector makes for a mail has.
inline constexpr char kGraphDeltaName[] = "graph delta.json";

// The longest the file's link lags behind the one in use.
constexpr int kRefreshLinkSeconds = 600;

// What the file holds: whose folder, the link to go on from, and the mail
// the folder held when Graph gave that link (id -> receivedDateTime).
struct GraphDeltaState {
  std::string mailbox;
  std::string link;
  std::map<std::string, std::string> mail;
  bool operator==(const GraphDeltaState& o) const {
    return mailbox == o.mailbox && link == o.link && mail == o.mail;
  }
};

// The file's text: one JSON object,
//   {"mailbox": "graph https://... fax@example.com inbox",
//    "deltaLink": "https://...", "mail": [["AAMk...", "2026-12-17T21:51:42Z"], ...]}
std::string FormatGraphDeltaState(const GraphDeltaState& state);

// The state of a file's text; false, with *state empty, for anything that
// is not the whole of such an object: cut short, a member missing or of
// another type, an empty mailbox or link, an empty id.
//   FormatGraphDeltaState(s) -> s;  "" -> false;  "{\"mailbox\": \"m\"}" -> false
bool ParseGraphDeltaState(std::string_view text, GraphDeltaState* state);

class GraphDelta {
 public:
  using Clock = std::chrono::steady_clock;

  // `client` and `notes` (may be null) outlive this. `file`: where the link
  // is kept; empty keeps it in memory only. `page_size`: the entries a page
  // of a round may hold. `mailbox` names the folder's owner in the file.
  GraphDelta(GraphClient* client, std::string folder, int page_size, std::string file,
             std::string mailbox, Notes* notes);

  // One round of the delta query, from the kept link (the file's at the
  // first round), else a first round; its changes applied to the picture.
  // *added: the round showed mail the picture did not hold. A failure
  // (kConnectionFailed, kCredentialsMissing, kInboxUnreadable) leaves the
  // picture and the link as they were.
  Result Follow(bool* added);

  // The mail of the folder as of the last round, oldest first
  // (receivedDateTime, then id); empty before the first.
  std::vector<std::string> Mail() const;

  // Rounds made so far, and when the last one ended.
  uint64_t rounds() const { return rounds_; }
  Clock::time_point followed_at() const { return followed_at_; }

  // While `poll --watch` waits: a round every `interval` after the last one
  // until a round shows mail added (kNews), `until` passes (kTimeUp), a stop
  // is asked for (kStopped, within a fifth of a second), or a round fails
  // (kLost; its reason noted).
  MailStore::Wait Wait(Clock::time_point until, std::chrono::milliseconds interval);

 private:
  struct Entry {
    std::string id, received;
    bool removed = false;
  };
  enum class Round { kDone, kStartOver, kFailed };

  void Load();
  Round Pages(std::string url, bool from_file, std::vector<Entry>* entries, std::string* link,
              Result* failed);
  static bool ReadPage(const std::string& body, std::vector<Entry>* entries, std::string* link,
                       std::string* next);
  bool Apply(bool first, const std::vector<Entry>& entries);
  void Save(bool changed);
  std::string FirstUrl() const;

  GraphClient* client_;
  std::string folder_;
  int page_size_;
  std::string file_;
  std::string mailbox_;
  Notes* notes_;
  bool loaded_ = false;
  // The link came from the file and no round has gone on from it yet.
  bool link_from_file_ = false;
  std::string link_;
  std::map<std::string, std::string> mail_;
  uint64_t rounds_ = 0;
  Clock::time_point followed_at_;
  bool saved_ = false;
  Clock::time_point saved_at_;
  bool save_failed_ = false;  // said once
};

}  // namespace mailbox
