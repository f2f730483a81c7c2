#include "components/mailbox/parts.h"

#include <tuple>

#include "components/mailbox/graph_settings.h"
#include "components/mailbox/settings_table.h"
#include "components/mailbox/stores/imap_store.h"
#include "components/mailbox/stores/maildir_store.h"
#include "components/mailbox/transports/outbox_transport.h"
#include "components/mailbox/transports/smtp_transport.h"

namespace mailbox {
namespace {

// A store or transport, chosen when the settings ask for it. A store also
// names the mailbox its identifiers belong to, for the settling journal;
// a store that remembers its own failed settling names none.
template <class Part>
struct Choice {
  bool (*chosen)(const Settings&);
  std::unique_ptr<Part> (*make)(const Settings&, const PartContext&);
  std::string (*mailbox)(const Settings&) = nullptr;
};

bool MaildirInbox(const Settings& s) { return !s.inbox.empty() && !InboxIsImap(s); }
bool ImapInbox(const Settings& s) { return InboxIsImap(s); }
bool SmtpServer(const Settings& s) { return !s.smtp_url.empty(); }
bool OutboxMaildir(const Settings& s) { return !s.outbox.empty(); }
std::string GraphMailbox(const Settings& s) {
  return "graph " + s.graph_url + " " + s.graph_user + " " +
         (s.graph_folder.empty() ? "inbox" : s.graph_folder);
}
std::string ImapMailbox(const Settings& s) { return s.imap_user + " " + s.inbox; }
std::unique_ptr<MailStore> MakeImapInbox(const Settings& s, const PartContext& c) {
  return MakeImapStore(s, c);
}
std::unique_ptr<MailStore> MakeGraphInbox(const Settings& s, const PartContext& c) {
  return MakeGraphStore(s, c);
}
std::unique_ptr<Transport> MakeGraphSender(const Settings& s, const PartContext& c) {
  return MakeGraphTransport(s, c);
}

// The first the settings ask for wins. A Graph mailbox serves both ways,
// so GraphUser outranks an Inbox or SmtpUrl left in the file. The Maildir
// store keeps a failed delete in its claimed folder (done,NAME), so it
// needs no journal.
const Choice<MailStore> kStores[] = {
    {GraphChosen, MakeGraphInbox, GraphMailbox},
    {MaildirInbox, MakeMaildirStore},
    {ImapInbox, MakeImapInbox, ImapMailbox},
};
const Choice<Transport> kTransports[] = {
    {GraphChosen, MakeGraphSender},
    {SmtpServer, MakeSmtpTransport},
    {OutboxMaildir, MakeOutboxTransport},
};

template <class Part, size_t N>
const Choice<Part>* ChoiceOf(const Choice<Part> (&choices)[N], const Settings& s) {
  for (const Choice<Part>& choice : choices) {
    if (choice.chosen(s)) return &choice;
  }
  return nullptr;
}

}  // namespace

// Every key of the table, so a new key remakes the parts without a line
// here; the OAuth2 timeout is no key of its own.
bool SameSettings(const Settings& a, const Settings& b) {
  size_t count = 0;
  const SettingKey* keys = SettingKeys(&count);
  for (const SettingKey* key = keys; key != keys + count; ++key) {
    const Slot& slot = key->slot;
    if (slot.number && a.*slot.number != b.*slot.number) return false;
    if (slot.bytes && a.*slot.bytes != b.*slot.bytes) return false;
    if (slot.yes_no && a.*slot.yes_no != b.*slot.yes_no) return false;
    const std::string* text = TextSlot(*key, a);
    if (text && *text != *TextSlot(*key, b)) return false;
  }
  return a.oauth2.timeout_seconds == b.oauth2.timeout_seconds;
}

void Parts::Update(const Settings& s) {
  if (made_from_ && SameSettings(*made_from_, s)) return;
  store_.reset();
  transport_.reset();
  mailbox_.clear();
  made_from_.reset();
  if (const Choice<MailStore>* choice = ChoiceOf(kStores, s)) {
    store_ = choice->make(s, context_);
    if (store_ && choice->mailbox) mailbox_ = choice->mailbox(s);
  }
  if (const Choice<Transport>* choice = ChoiceOf(kTransports, s)) {
    transport_ = choice->make(s, context_);
  }
  made_from_ = s;
}

}  // namespace mailbox
