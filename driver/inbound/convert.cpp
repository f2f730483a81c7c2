// One received mail into the fax message record, one group of elements at a
// time, in the order of their positions in the array: the trace log and the
// order of the message's files follow it.
#include <vector>

#include "connector/codec.h"
#include "driver/driver.h"
#include "driver/inbound/intake.h"
#include "driver/inbound/split_list.h"
#include "driver/log/trace_log.h"
#include "driver/state.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/msgbox.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

using platform::EqualsIgnoringCase;

// The trace texts of one comma-separated element.
struct ListTexts {
  const char* heading;
  const char* last;
  const char* more;
  const char* piece;
};
constexpr ListTexts kNameTexts = {"Recipient Name list is like so",
                                  "next recipient Name index is -1",
                                  "next recipient Name index is NOT -1", "Current Recipient Name:"};
constexpr ListTexts kAddressTexts = {"Recipient email list is like so",
                                     "next recipient index is -1", "next recipient index is NOT -1",
                                     "Current Recipient:"};
constexpr ListTexts kAttachmentTexts = {"Attachment list is like so", "next attachment index is -1",
                                        "next attachment index is NOT -1", "Current attachment:"};

// Splits an element at its commas, tracing as it goes, and hands each piece
// to `handle`.
template <class Handle>
void ForEachPiece(const std::string& element, const ListTexts& texts, Handle handle) {
  WriteTraceLine(texts.heading);
  WriteTraceLine(element);
  for (const inbound::ListPiece& piece : inbound::SplitList(element)) {
    WriteTraceLine(piece.comma_follows ? texts.more : texts.last);
    std::string text(piece.text);
    WriteTraceLine(texts.piece);
    WriteTraceLine(text);
    handle(std::move(text));
  }
}

// The recipients' lists, resolved into correspondents once every element
// has been read.
struct RecipientLists {
  std::vector<std::string> names, organisations, local_parts, addresses;
};

void ReadRecipientLists(CViaEXCHOL& driver, const std::string& names, const std::string& addresses,
                        RecipientLists* lists) {
  std::string name, organisation;
  ForEachPiece(names, kNameTexts, [&](std::string piece) {
    WriteTraceLine("Getting name and organisation");
    driver.ParseRecipientName(piece + "<", name, organisation);
    WriteTraceLine("Got name and organisation");
    WriteTraceLine(name);
    WriteTraceLine(organisation);
    lists->names.push_back(name);
    lists->organisations.push_back(organisation);
  });
  ForEachPiece(addresses, kAddressTexts, [&](std::string piece) {
    const size_t at = piece.find('@');
    lists->local_parts.push_back(at == std::string::npos ? std::string() : piece.substr(0, at));
    lists->addresses.push_back(std::move(piece));
  });
}

// Recipients come in the order of the addresses; a name list that runs short
// leaves the rest without name and organisation.
void AddRecipients(CViaEXCHOL& driver, const RecipientLists& lists, CMessage* message) {
  for (size_t j = 0; j < lists.local_parts.size(); ++j) {
    WriteTraceLine("Parsing recipients");
    driver.ParseToLine(j < lists.names.size() ? lists.names[j] : std::string(),
                       j < lists.organisations.size() ? lists.organisations[j] : std::string(),
                       lists.local_parts[j], lists.addresses[j], message);
  }
}

// The attachments first, then the body, in the order of their elements.
// False once a file is lost: the mail then goes to badmail, so the files
// after it stay where they are.
bool AddFiles(CViaEXCHOL& driver, const std::string& attachment_paths,
              const std::string& body_path) {
  bool whole = true;
  ForEachPiece(attachment_paths, kAttachmentTexts, [&](std::string piece) {
    if (whole) whole = driver.AddMessageFile(std::move(piece), 1);
  });
  if (platform::GetProfileInt("Corvane", "VerifFileSubmitted", 0, driver.ServiceSettingsPath()) ==
      1) {
    MessageBoxA(nullptr, body_path.c_str(), "Corvane", MB_OK);
  }
  WriteTraceLine("body file path is");
  WriteTraceLine(body_path);
  return whole && driver.AddMessageFile(body_path, 0);
}

void ReadPriorityAndTime(const std::string& priority, const std::string& send_time,
                         CViaEXCHOL& driver, CMessage* message) {
  message->Priority = EqualsIgnoringCase(priority, "Urgent")       ? 2
                      : EqualsIgnoringCase(priority, "Background") ? 0
                                                                   : 1;
  if (EqualsIgnoringCase(send_time, "off peak")) message->OffPeak = 1;
  if (send_time.empty()) return;
  int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
  driver.ParseSendTime(send_time, year, month, day, hour, minute, second);
  int32_t when = platform::FromLocal(year, month, day, hour, minute, second);
  // A valid date past what a 32-bit time holds is sent now rather than at a
  // wrapped-around moment.
  if (when < 0) when = platform::Now32();
  message->SendTime = when;
}

// The letterhead and the cover sheet are chosen by the same rules, each with
// its own trace texts and its own way of naming none.
struct FormTexts {
  const char* use_default;
  const char* use_none;
  const char* use_given;
  const char* none;  // what the record holds for no form
};
constexpr FormTexts kLetterheadTexts = {"Using default letterhead", "User specified no letterhead",
                                        "Using user specified letterhead", ""};
constexpr FormTexts kCoverSheetTexts = {"Using default coversheet", "User specified no coversheet",
                                        "Using specified coversheet", "<None>"};

// `always` is the setting that forces the default; `cached` the default
// itself, where "(NONE)" names none.
std::string ChooseForm(const std::string& asked, const std::string& always,
                       const std::string& cached, const FormTexts& texts) {
  const std::string fallback = EqualsIgnoringCase(cached, "(NONE)") ? texts.none : cached;
  if (always == "1") return fallback;
  if (EqualsIgnoringCase(asked, "default")) {
    WriteTraceLine(texts.use_default);
    return fallback;
  }
  if (asked.empty()) {
    WriteTraceLine(texts.use_none);
    return texts.none;
  }
  WriteTraceLine(texts.use_given);
  return asked;
}

// Split at its first space into first and last name.
void ReadSenderName(const std::string& text, CMessage* message) {
  const size_t space = text.find(' ');
  if (space == std::string::npos) {
    message->Sender.SenderNameFirst = text;
  } else {
    message->Sender.SenderNameFirst = text.substr(0, space);
    message->Sender.SenderNameLast = text.substr(space + 1);
  }
}

}  // namespace

int CViaEXCHOL::GetTheMessage(const connector::InboundMail& mail) {
  WriteTraceLine("GetTheMessage");
  RichTextMode = Extension_Installed("RTF") ? 2 : 0;
  const auto ansi = [](const std::u16string& text) { return platform::WideToAnsi(text); };

  const std::string from_line = ansi(mail.from_line);
  ParseFromLine(from_line, Message);
  Message->Sender.FromLine = from_line;
  Message->Subject = ansi(mail.subject);
  RecipientLists recipients;
  ReadRecipientLists(*this, ansi(mail.recipient_names), ansi(mail.recipient_addresses),
                     &recipients);
  const inbound::MailFiles files_before(*Message);
  const inbound::KeptPlaces kept(*this);
  const bool files_whole = AddFiles(*this, ansi(mail.attachment_paths), ansi(mail.body_path));
  ReadPriorityAndTime(ansi(mail.priority), ansi(mail.send_time), *this, Message);
  Message->Letterhead = ChooseForm(ansi(mail.letterhead), g_driver.alwaysDefLet,
                                   g_driver.letterhead, kLetterheadTexts);
  Message->CoverSheet = ChooseForm(ansi(mail.cover_sheet), g_driver.alwaysDefCov,
                                   g_driver.coversheet, kCoverSheetTexts);
  Message->ExtraText = ansi(mail.extra_text);
  if (mail.has_sender_name) ReadSenderName(ansi(mail.sender_name), Message);

  AddRecipients(*this, recipients, Message);
  if (!files_whole) {
    files_before.TakeOut(Message);
    WriteTraceLine("a file of the mail could not be taken in; mail not submitted");
    return 0;
  }
  // The record about to be handed over names the store's new files; their
  // names must outlive a crash as the record does (mailgate's spool syncs
  // its own folder). One sync of the store's folder covers all the mail's
  // renames and new files. A failed sync leaves the files in place, so the
  // mail still goes out; the trace says so.
  if (files_before.Added(*Message) && !platform::SyncDirectory(kept.Store())) {
    WriteTraceLine("the message store's folder could not be synced");
  }
  return 1;
}
