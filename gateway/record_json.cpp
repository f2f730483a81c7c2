#include "gateway/record_json.h"

#include <nlohmann/json.hpp>

#include "platform/codepage.h"

namespace gateway {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::AnsiToUtf8;

ordered_json CorrespondentToJson(const CCorrespondent& c) {
  ordered_json j;
  j["Name"] = AnsiToUtf8(c.Name);
  j["MailDomain"] = AnsiToUtf8(c.MailDomain);
  j["Organisation"] = AnsiToUtf8(c.Organisation);
  j["SenderNameFirst"] = AnsiToUtf8(c.SenderNameFirst);
  j["SenderNameLast"] = AnsiToUtf8(c.SenderNameLast);
  j["FromLine"] = AnsiToUtf8(c.FromLine);
  if (!c.HasPut) {
    j["Put"] = nullptr;
  } else {
    const CorrespondentFields& p = c.Put;
    j["Put"] = ordered_json::array(
        {AnsiToUtf8(p.Text1), static_cast<int>(p.Via), AnsiToUtf8(p.Text3), AnsiToUtf8(p.Text4),
         AnsiToUtf8(p.Text5), AnsiToUtf8(p.Text6), AnsiToUtf8(p.Text7), AnsiToUtf8(p.Text8),
         AnsiToUtf8(p.Text9), static_cast<int>(p.Copy), AnsiToUtf8(p.Text11), AnsiToUtf8(p.Text12),
         AnsiToUtf8(p.Text13), static_cast<int>(p.AddressType)});
  }
  return j;
}

// Reads member `key` of `j` into *out when present. False on a wrong type.
bool ReadText(const json& j, const char* key, std::string* out, std::string* error,
              const std::string& where) {
  if (!j.contains(key)) return true;
  const json& v = j[key];
  if (!v.is_string()) {
    *error = where + key + " must be a string";
    return false;
  }
  *out = platform::Utf8ToAnsi(v.get<std::string>());
  return true;
}

bool ReadInt(const json& j, const char* key, int32_t* out, std::string* error,
             const std::string& where) {
  if (!j.contains(key)) return true;
  const json& v = j[key];
  if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX) {
    *error = where + key + " must be a 32-bit integer";
    return false;
  }
  *out = static_cast<int32_t>(v.get<int64_t>());
  return true;
}

bool ReadCorrespondent(const json& j, CCorrespondent* c, std::string* error,
                       const std::string& where) {
  if (!j.is_object()) {
    *error = where + " must be an object";
    return false;
  }
  const std::string w = where + ".";
  return ReadText(j, "Name", &c->Name, error, w) &&
         ReadText(j, "MailDomain", &c->MailDomain, error, w) &&
         ReadText(j, "Organisation", &c->Organisation, error, w) &&
         ReadText(j, "SenderNameFirst", &c->SenderNameFirst, error, w) &&
         ReadText(j, "SenderNameLast", &c->SenderNameLast, error, w) &&
         ReadText(j, "FromLine", &c->FromLine, error, w);
}

// Member `key` of `j`, when present, must be a list.
bool IsList(const json& j, const char* key, std::string* error) {
  if (j[key].is_array()) return true;
  *error = std::string(key) + " must be a list";
  return false;
}

bool ReadRecipients(const json& j, CMessage* m, std::string* error) {
  if (!j.contains("Recipients")) return true;
  if (!IsList(j, "Recipients", error)) return false;
  size_t i = 0;
  for (const json& r : j["Recipients"]) {
    auto c = std::make_unique<CCorrespondent>();
    if (!ReadCorrespondent(r, c.get(), error, "Recipients[" + std::to_string(i++) + "]")) {
      return false;
    }
    m->AddRecipient(c.release());
  }
  return true;
}

bool ReadFile(const json& f, const std::string& where, CMessage* m, std::string* error) {
  if (!f.is_object()) {
    *error = where.substr(0, where.size() - 1) + " must be an object";
    return false;
  }
  std::string path, name, text;
  int32_t size = 0, type = 0, flag = 0;
  if (!ReadText(f, "Path", &path, error, where) || !ReadText(f, "Name", &name, error, where) ||
      !ReadText(f, "Text", &text, error, where) || !ReadInt(f, "Size", &size, error, where) ||
      !ReadInt(f, "Type", &type, error, where) || !ReadInt(f, "Flag", &flag, error, where)) {
    return false;
  }
  auto item = std::make_unique<CFileItem>();
  item->PutItem(path, name, text, size, static_cast<FILETYPE>(type), flag);
  m->AddFile(item.release());
  return true;
}

bool ReadFiles(const json& j, CMessage* m, std::string* error) {
  if (!j.contains("Files")) return true;
  if (!IsList(j, "Files", error)) return false;
  size_t i = 0;
  for (const json& f : j["Files"]) {
    if (!ReadFile(f, "Files[" + std::to_string(i++) + "].", m, error)) return false;
  }
  return true;
}

// The counts follow the lists as given; explicit counts are checked, not
// trusted, since delivery walks FileCount items.
bool CountsMatch(const json& j, const CMessage& m, std::string* error) {
  for (const char* key : {"RecipientCount", "FileCount"}) {
    int32_t count = 0;
    if (!ReadInt(j, key, &count, error, "")) return false;
    const int32_t actual = key[0] == 'R' ? m.RecipientCount : m.FileCount;
    if (j.contains(key) && count != actual) {
      *error = std::string(key) + " does not match its list";
      return false;
    }
  }
  return true;
}

}  // namespace

ordered_json RecordToJson(const CMessage& m) {
  ordered_json j;
  j["Priority"] = m.Priority;
  j["SendTime"] = m.SendTime;
  j["OffPeak"] = m.OffPeak;
  j["Subject"] = AnsiToUtf8(m.Subject);
  j["Letterhead"] = AnsiToUtf8(m.Letterhead);
  j["CoverSheet"] = AnsiToUtf8(m.CoverSheet);
  j["ExtraText"] = AnsiToUtf8(m.ExtraText);
  j["Sender"] = CorrespondentToJson(m.Sender);
  ordered_json recipients = ordered_json::array();
  for (const auto& r : m.Recipients) recipients.push_back(CorrespondentToJson(*r));
  j["Recipients"] = std::move(recipients);
  j["RecipientCount"] = m.RecipientCount;
  ordered_json files = ordered_json::array();
  for (const auto& f : m.Files) {
    std::string path, name, text;
    int32_t size = 0;
    FILETYPE type = FT_NONE;
    int flag = 0;
    f->GetItem(&path, &name, &text, &size, &type, &flag);
    ordered_json item;
    item["Path"] = AnsiToUtf8(path);
    item["Name"] = AnsiToUtf8(name);
    item["Text"] = AnsiToUtf8(text);
    item["Size"] = size;
    item["Type"] = static_cast<int>(type);
    item["Flag"] = flag;
    files.push_back(std::move(item));
  }
  j["Files"] = std::move(files);
  j["FileCount"] = m.FileCount;
  return j;
}

bool RecordFromJson(const json& j, CMessage* m, std::string* error) {
  if (!j.is_object()) {
    *error = "the record must be a JSON object";
    return false;
  }
  if (!ReadInt(j, "Priority", &m->Priority, error, "") ||
      !ReadInt(j, "SendTime", &m->SendTime, error, "") ||
      !ReadInt(j, "OffPeak", &m->OffPeak, error, "") ||
      !ReadText(j, "Subject", &m->Subject, error, "") ||
      !ReadText(j, "Letterhead", &m->Letterhead, error, "") ||
      !ReadText(j, "CoverSheet", &m->CoverSheet, error, "") ||
      !ReadText(j, "ExtraText", &m->ExtraText, error, "")) {
    return false;
  }
  if (j.contains("Sender") && !ReadCorrespondent(j["Sender"], &m->Sender, error, "Sender")) {
    return false;
  }
  return ReadRecipients(j, m, error) && ReadFiles(j, m, error) && CountsMatch(j, *m, error);
}

}  // namespace gateway
