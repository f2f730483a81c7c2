#include "gateway/record_text.h"

#include <sstream>

#include "platform/clock.h"
#include "platform/codepage.h"

namespace gateway {
namespace {

const char* PriorityWord(int32_t p) {
  switch (p) {
    case 0:
      return "background";
    case 2:
      return "urgent";
    default:
      return "normal";
  }
}

const char* TypeWord(int32_t t) {
  switch (t) {
    case FT_TEXT:
      return "text";
    case FT_FAX:
      return "fax";
    case FT_POSTSCRIPT:
      return "PostScript";
    case FT_PCL:
      return "PCL";
    case FT_IMAGE:
      return "image/document";
    default:
      return "other";
  }
}

}  // namespace

std::string RecordToText(const CMessage& m) {
  using platform::AnsiToUtf8;
  std::ostringstream out;
  out << "Fax message: " << AnsiToUtf8(m.Subject) << "\n";
  std::string from = AnsiToUtf8(m.Sender.FromLine);
  std::string who = AnsiToUtf8(m.Sender.SenderNameFirst);
  if (!m.Sender.SenderNameLast.empty()) who += " " + AnsiToUtf8(m.Sender.SenderNameLast);
  out << "  From:        " << from << (who.empty() ? "" : " (" + who + ")") << "\n";
  int n = 0;
  for (const auto& r : m.Recipients) {
    // A mail recipient's number is the local part of its address.
    out << "  To #" << ++n << ":       " << AnsiToUtf8(r->Name);
    if (!r->Organisation.empty()) out << " [" << AnsiToUtf8(r->Organisation) << "]";
    out << ", number " << AnsiToUtf8(r->Put.Text3) << "\n";
  }
  char when[64] = "";
  const std::tm t = platform::ToLocal(m.SendTime);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
  out << "  Priority:    " << PriorityWord(m.Priority) << (m.OffPeak ? ", off peak" : "") << "\n";
  out << "  Send time:   " << (m.SendTime ? when : "now") << "\n";
  out << "  Cover sheet: " << AnsiToUtf8(m.CoverSheet) << "\n";
  out << "  Letterhead:  " << (m.Letterhead.empty() ? "(none)" : AnsiToUtf8(m.Letterhead)) << "\n";
  if (!m.ExtraText.empty()) out << "  Note:        " << AnsiToUtf8(m.ExtraText) << "\n";
  n = 0;
  for (const auto& f : m.Files) {
    std::string path, name;
    int32_t size = 0;
    FILETYPE type = FT_NONE;
    f->GetItem(&path, &name, nullptr, &size, &type, nullptr);
    out << "  " << (n++ == 0 ? "File (body):  " : "File:         ") << AnsiToUtf8(name) << ", "
        << TypeWord(type) << ", " << size << " bytes -> " << AnsiToUtf8(path) << "\n";
  }
  out << "\n";
  return out.str();
}

}  // namespace gateway
