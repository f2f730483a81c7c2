// One received mail into the fax message record, element by element.
#include <strings.h>

#include <vector>

#include "driver/driver.h"
#include "driver/state.h"
#include "inbound/message_array.h"
#include "inbound/split_list.h"
#include "log/trace_log.h"
#include "platform/clock.h"
#include "platform/msgbox.h"
#include "platform/profile.h"

namespace {

// strcasecmp ignores case byte by byte, so "URGENT" matches "Urgent".
bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return ::strcasecmp(a.c_str(), b) == 0;
}

// The trace texts of one comma-separated element.
struct ListTexts {
  // Printed first, followed by the whole element.
  const char* heading;
  // Printed before a piece that has no comma after it.
  const char* last;
  // Printed before a piece that has a comma after it.
  const char* more;
  // Printed just before the piece's own text.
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
    // The "more" text is chosen when a comma follows the piece, and the "last" text otherwise.
    WriteTraceLine(piece.comma_follows ? texts.more : texts.last);
    std::string text(piece.text);
    WriteTraceLine(texts.piece);
    WriteTraceLine(text);
    handle(std::move(text));
  }
}

// The default letterhead or cover sheet as cached; "(NONE)" names none.
std::string CachedDefault(const std::string& cached, const char* none) {
  // For example, a cached "(none)" gives "" for the letterhead and "<None>" for the cover sheet;
  // any other cached value passes through unchanged.
  return EqualsIgnoringCase(cached, "(NONE)") ? std::string(none) : cached;
}

}  // namespace

int CViaEXCHOL::GetTheMessage(SAFEARRAY* array) {
  WriteTraceLine("GetTheMessage");
  std::vector<std::string> names, organisations, local_parts, addresses;

  // Rich text mode is 2 when the RTF extension is installed, otherwise 0.
  RichTextMode = Extension_Installed("RTF") ? 2 : 0;

  int32_t upper = -1;
  // Upper starts at -1 so that, unless the call sets it, the loop runs zero times and the record
  // is left as it was.
  SafeArrayGetUBound(array, 1, &upper);
  for (int32_t index = 0; index <= upper; ++index) {
    const std::string text = inbound::ElementText(array, index);
    switch (index) {
      case 0:
        // The sender is parsed from the from-line, and the raw line is kept as well.
        ParseFromLine(text, Message);
        Message->Sender.FromLine = text;
        break;
      case 1:
        Message->Subject = text;
        break;
      case 2: {
        std::string name, organisation;
        ForEachPiece(text, kNameTexts, [&](std::string piece) {
          WriteTraceLine("Getting name and organisation");
          ParseRecipientName(piece + "<", name, organisation);
          WriteTraceLine("Got name and organisation");
          WriteTraceLine(name);
          WriteTraceLine(organisation);
          // Names and organisations are pushed as a pair, so the two lists always have the same
          // length.
          names.push_back(name);
          organisations.push_back(organisation);
        });
        break;
      }
      case 3:
        ForEachPiece(text, kAddressTexts, [&](std::string piece) {
          const size_t at = piece.find('@');
          local_parts.push_back(at == std::string::npos ? std::string() : piece.substr(0, at));
          addresses.push_back(std::move(piece));
        });
        break;
      case 4:
        ForEachPiece(text, kAttachmentTexts,
                     [&](std::string piece) { AddMessageFile(std::move(piece), 1); });
        break;
      case 6:
        // The message box appears only when the setting is exactly 1.
        if (platform::GetProfileInt("Corvane", "VerifFileSubmitted", 0, ServiceSettingsPath()) ==
            1) {
          MessageBoxA(nullptr, text.c_str(), "Corvane", MB_OK);
        }
        WriteTraceLine("body file path is");
        WriteTraceLine(text);
        AddMessageFile(text, 0);
        break;
      case 8:
        // "Urgent" gives 2 and "Background" gives 0. Anything else, including an empty element,
        // gives 1.
        Message->Priority = EqualsIgnoringCase(text, "Urgent")       ? 2
                            : EqualsIgnoringCase(text, "Background") ? 0
                                                                     : 1;
        break;
      case 9:
        if (EqualsIgnoringCase(text, "off peak")) Message->OffPeak = 1;
        if (!text.empty()) {
          int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
          ParseSendTime(text, year, month, day, hour, minute, second);
          int32_t when = platform::FromLocal(year, month, day, hour, minute, second);
          // A valid date past what a 32-bit time holds is sent now rather
          // than at a wrapped-around moment.
          if (when < 0) when = platform::Now();
          Message->SendTime = when;
        }
        break;
      case 10:
        // When this setting is "1", the default is used whatever the element says.
        if (g_driver.alwaysDefLet == "1") {
          Message->Letterhead = CachedDefault(g_driver.letterhead, "");
        } else if (EqualsIgnoringCase(text, "DEFAULT")) {
          WriteTraceLine("Using default letterhead");
          Message->Letterhead = CachedDefault(g_driver.letterhead, "");
        } else if (text.empty()) {
          WriteTraceLine("User specified no letterhead");
          Message->Letterhead.clear();
        } else {
          WriteTraceLine("Using user specified letterhead");
          Message->Letterhead = text;
        }
        break;
      case 11:
        if (g_driver.alwaysDefCov == "1") {
          // Unlike the letterhead, "no cover sheet" is written as "<None>" rather than as an empty
          // string.
          Message->CoverSheet = CachedDefault(g_driver.coversheet, "<None>");
        } else if (EqualsIgnoringCase(text, "default")) {
          WriteTraceLine("Using default coversheet");
          Message->CoverSheet = CachedDefault(g_driver.coversheet, "<None>");
        } else if (text.empty()) {
          WriteTraceLine("User specified no coversheet");
          Message->CoverSheet = "<None>";
        } else {
          WriteTraceLine("Using specified coversheet");
          Message->CoverSheet = text;
        }
        break;
      case 12:
        Message->ExtraText = text;
        break;
      case 16: {
        // The text is split at the first space, so "Anna Maria Berg" gives first name "Anna" and
        // last name "Maria Berg". Without a space, the last name is left unchanged.
        const size_t space = text.find(' ');
        if (space == std::string::npos) {
          Message->Sender.SenderNameFirst = text;
        } else {
          Message->Sender.SenderNameFirst = text.substr(0, space);
          Message->Sender.SenderNameLast = text.substr(space + 1);
        }
        break;
      }
      default:
        break;  // 5, 7, 13, 14, 15 and beyond 16 carry nothing for the record
    }
  }

  // Recipients come in the order of the addresses; a name list that runs
  // short leaves the rest without name and organisation.
  for (size_t j = 0; j < local_parts.size(); ++j) {
    WriteTraceLine("Parsing recipients");
    // Addresses always pair with local parts, since both were pushed together for each address
    // piece.
    ParseToLine(j < names.size() ? names[j] : std::string(),
                j < organisations.size() ? organisations[j] : std::string(), local_parts[j],
                addresses[j], Message);
  }
  // The result is 1 whatever the elements held.
  return 1;
}
