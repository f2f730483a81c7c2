// Taking a received file into the service's message store: attachments are
// copied, the body is converted from HTML to text, and the connector's file
// is deleted once it is safely in the store.

#include "driver/driver.h"
#include "inbound/html_file.h"
#include "log/trace_log.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

FILETYPE TypeForExtension(const std::string& extension) {
  struct Row {
    const char* extension;
    FILETYPE type;
  };
  static const Row kTable[] = {
      {"txt", FT_TEXT},  {"pcx", FT_IMAGE},     {"fax", FT_FAX}, {"tif", FT_IMAGE},
      {"dcx", FT_IMAGE}, {"ps", FT_POSTSCRIPT}, {"pcl", FT_PCL},
  };
  for (const Row& row : kTable) {
    if (platform::EqualsIgnoringCase(extension.c_str(), row.extension)) return row.type;
  }
  return extension.empty() ? FT_TEXT : FT_IMAGE;
}

// Whether `path` is `place` or lies below it (both canonical).
bool IsWithin(const std::string& path, const std::string& place) {
  if (place.empty()) return false;
  if (path == place) return true;
  const std::string prefix = place.back() == '/' ? place : place + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

// The path names a mail's file and nothing else: the attachment list comes
// from the mail, and a sender can shape it (a comma in a file name splits
// it), so anything but an absolute path to a plain file is refused before it
// is copied or deleted. So is anything in the places the driver and the
// service keep their own files (the message store, the settings and logs):
// taking in a file deletes it.
bool IsAcceptableSource(const std::string& path, const CMovDriver& driver) {
  const std::string p = platform::ResolvePath(path);
  if (p.empty() || p[0] != '/') return false;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    if (p.compare(pos, slash - pos, "..") == 0 && slash - pos == 2) return false;
    pos = slash + 1;
  }
  if (!platform::IsRegularFile(p)) return false;
  const std::string canonical = platform::CanonicalPath(p);
  if (canonical.empty()) return false;
  const std::string own_places[] = {
      platform::CanonicalPath(CMovDriver::StoreDirectory()),
      platform::CanonicalPath("Data"),
      driver.Service ? platform::CanonicalPath(driver.Service->DataDirectory) : std::string(),
      platform::CanonicalPath(driver.ErrorLogPath),
  };
  for (const std::string& place : own_places) {
    if (IsWithin(canonical, place)) return false;
  }
  return true;
}

// A source that stays after being taken in is a copy, not a loss, but the
// connector's directory fills up with them: say so.
void RemoveSource(const std::string& path) {
  if (!platform::RemoveFile(path)) WriteTraceLine("source file could not be deleted");
}

}  // namespace

void CViaEXCHOL::AddMessageFile(std::string source_path, int is_attachment) {
  WriteTraceLine("Full path is");
  WriteTraceLine(source_path);
  const std::string file_name(platform::FileNameOf(source_path));
  WriteTraceLine("Filename is");
  WriteTraceLine(file_name);

  const int32_t size = GetSizeFile(source_path);
  if (size == 0) {
    WriteTraceLine("file length is 0 for some reason");
    return;
  }
  if (!IsAcceptableSource(source_path, *this)) {
    WriteTraceLine("file refused: not a plain file of the mail; left where it is");
    return;
  }

  std::string extension = "txt";
  FILETYPE type = FT_TEXT;
  if (is_attachment) {
    GetExtension(&file_name, &extension);
    WriteTraceLine("extension is");
    WriteTraceLine(extension);
    type = TypeForExtension(extension);
  }

  char stored[256];
  MakeFileName(stored, extension.c_str());
  if (stored[0] == '\0') {
    WriteTraceLine("could not make a file in the message store; source kept");
    return;
  }

  if (is_attachment) {
    if (!platform::CopyFile(source_path, stored, false)) {
      // The source stays: a copy that failed must not cost the mail its file.
      WriteTraceLine("copy to the message store failed; source kept");
      platform::RemoveFile(stored);
      return;
    }
    RemoveSource(source_path);
  } else {
    const int converted = ConvertHtmlToText(source_path, stored);
    if (converted <= 0) {
      WriteTraceLine("failed to remove HTML part or HTML body empty");
      if (converted == 0) {
        RemoveSource(source_path);
      } else {
        // Nothing was read or written: keep the body for another try.
        WriteTraceLine("body conversion failed; source kept");
        platform::RemoveFile(stored);
      }
      return;
    }
    RemoveSource(source_path);
  }

  auto* item = new CFileItem();
  item->PutItem(stored, file_name, "", size, type, 0);
  if (is_attachment) {
    Message->AddFile(item);
  } else {
    Message->AddBodyFile(item);
  }
}

int CViaEXCHOL::ConvertHtmlToText(std::string input_path, std::string output_path) {
  return inbound::ConvertHtmlFile(input_path, output_path,
                                  [](std::string_view line) { WriteTraceLine(std::string(line)); });
}
