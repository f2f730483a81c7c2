// The contract between the driver and every connector, named once: where each
// value sits in the inbound and outbound arrays, what the status element of a
// received array may say, and the result codes of the message table.
//
// The arrays themselves are read and built only by the codec (codec.h); the
// rest of the driver and every component speak in these names.
#pragma once

#include <cstdint>

namespace connector {

// The inbound array: one dimension of BSTR from index 0. A connector hands
// over 17 elements; the driver accepts any array that reaches the identifier.
enum class Inbound : int32_t {
  kFromLine = 0,  // the sender's address text
  kSubject = 1,
  kRecipientNames = 2,      // comma-separated, paired with kRecipientAddresses
  kRecipientAddresses = 3,  // comma-separated
  kAttachmentPaths = 4,     // comma-separated full paths, taken in by the driver
  kAttachmentNames = 5,     // the names the mail gave them; the driver ignores it
  kBodyPath = 6,            // the HTML body's file
  kUnread7 = 7,             // carried, never read
  kPriority = 8,            // "Urgent", "Normal" or "Background"
  kSendTime = 9,            // a date and time, or "off peak"
  kLetterhead = 10,         // "default", "" for none, or a name
  kCoverSheet = 11,         // likewise
  kExtraText = 12,
  kUnread13 = 13,  // carried, never read
  kStatus = 14,    // decimal text, see Status
  kMessageId = 15,
  kSenderName = 16,  // split at its first space into first and last name
};
constexpr int32_t kInboundSize = 17;
// The highest element every inbound array must have: without the status and
// the identifier nothing in the array can be trusted to name a mail.
constexpr int32_t kInboundRequiredUpper = static_cast<int32_t>(Inbound::kMessageId);

// The outbound array: exactly 16 BSTR with bounds 0 to 15; the positions not
// named here are sent empty.
enum class Outbound : int32_t {
  kSubject = 1,
  kRecipients = 3,       // comma-separated addresses
  kAttachmentPaths = 4,  // comma-separated full paths
  kAttachmentNames = 5,  // comma-separated, paired with kAttachmentPaths
  kBody = 6,             // the body's text, each line followed by "<br>"
};
constexpr int32_t kOutboundSize = 16;

// A position as an index, for code that walks an array or its journal.
constexpr int32_t Index(Inbound position) { return static_cast<int32_t>(position); }
constexpr int32_t Index(Outbound position) { return static_cast<int32_t>(position); }

// What the status element of a received array says.
enum class Status : int32_t {
  kMail = 0,        // a mail is described: convert it
  kCorrupt = 3,     // the mail cannot be read: move it to badmail
  kNoMail = 10,     // nothing waiting
  kNoMailToo = 14,  // nothing waiting, the other way the connector says it
};

// Result codes of the connector's calls, of a status element and of the
// start-up; every one has its line in the message table (result_messages.h).
enum Result : int32_t {
  kUnknownError5 = -5,
  kUnknownError4 = -4,
  kNotRegistered = -3,  // the start-up found no component for the class
  kConnectFailed2 = -2,
  kUnknownError = -1,  // any other failure, among them a call that failed outright
  kOk = 0,
  kConnectionFailed = 1,     // unreachable, refused login, certificate that does not verify
  kCredentialsMissing = 2,   // no usable secret in the settings
  kCorruptMessage = 3,       // a mail that cannot be read or has no recipient
  kBadMessageId = 4,         // an identifier that names no mail
  kBadmailFolderFailed = 5,  // the badmail folder cannot be made
  kSearchFailed = 6,         // a mail folder cannot be searched
  kDeleteFailed = 7,
  kMoveFailed = 8,
  kInboxUnreadable = 9,
  kNoMail = 10,
  kBuildFailed = 11,  // the outgoing mail cannot be built
  kSendFailed = 12,   // built, but it could not be stored or sent
  kOutputDirectoryMissing = 13,
  kNoMailToo = 14,
};

// True for the codes that report nothing: success and the two "no mail".
constexpr bool IsQuiet(int32_t code) {
  return code == kOk || code == kNoMail || code == kNoMailToo;
}

}  // namespace connector
