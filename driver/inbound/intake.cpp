// Taking a received file into the service's message store: attachments are
// moved in (renamed where one rename does it, else copied), the body is
// converted from HTML to text, and the connector's file is gone once it is
// safely in the store. A file the mail names but that cannot be taken in
// costs the whole mail its submission, not just the file.
#include "driver/inbound/intake.h"

#include <optional>

#include "driver/driver.h"
#include "driver/inbound/html_file.h"
#include "driver/log/trace_log.h"
#include "driver/state.h"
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

bool SameFile(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

// Why the path may not be taken in, or empty when it may. The attachment
// list comes from the mail, and a sender can shape it (a comma in a file
// name splits it), so only an absolute path to a plain file is taken.
// Taking a file in deletes it, and whatever is taken in goes out as a fax,
// so the files the driver and the service keep for themselves are refused
// under any name that reaches them: the message store's files, the
// settings files and the two logs. A connector may keep its own folder
// anywhere, the data directory included.
std::string WhyRefused(const std::string& path, const inbound::KeptPlaces& kept) {
  const std::string p = platform::ResolvePath(path);
  if (p.empty() || p[0] != '/') return "not an absolute path";
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    if (p.compare(pos, slash - pos, "..") == 0 && slash - pos == 2)
      return "the path climbs with ..";
    pos = slash + 1;
  }
  const platform::FileStatus file = platform::StatusOf(p, false);
  if (file.symlink) return "a symbolic link";
  if (file.directory) return "a directory";
  if (!file.regular) return "not a regular file";
  const std::string canonical = platform::CanonicalPath(p);
  if (canonical.empty()) return "its folder cannot be read";
  if (IsWithin(canonical, kept.Store())) return "a file of the message store";
  for (const inbound::KeptPlaces::Own& o : kept.OwnFiles()) {
    if (SameFile(file, o.status)) {
      const bool by_its_name = platform::CanonicalPath(o.path) == canonical;
      return std::string(o.what) + (by_its_name ? "" : " (a link to it)");
    }
  }
  return {};
}

// How often a name of the store is asked for when others take it first.
constexpr int kNameAttempts = 8;

// kMade: the store's file is there and nothing is left to remove; kCopied:
// it is there and the source still to be removed; kTaken: another process
// had the name first; kFailed: neither.
enum class Placed { kMade, kCopied, kTaken, kFailed };

// Puts an attachment at the store's new name: renamed where one rename does
// it (moving no bytes), else copied, leaving the source for the caller.
Placed MoveIn(const std::string& source, const char* stored) {
  switch (platform::MoveToNewName(source, stored)) {
    case platform::MoveResult::kMoved:
      return Placed::kMade;
    case platform::MoveResult::kTaken:
      return Placed::kTaken;
    case platform::MoveResult::kCopyInstead:
      break;
  }
  if (platform::CopyToNewName(source, stored)) return Placed::kCopied;
  return errno == EEXIST ? Placed::kTaken : Placed::kFailed;
}

// Makes the body's file in the store, empty, for the conversion to write.
Placed MakeEmpty(const char* stored) {
  if (platform::File::CreateNew(stored).IsOpen()) return Placed::kMade;
  return errno == EEXIST ? Placed::kTaken : Placed::kFailed;
}

// A source that stays after being taken in is a copy, not a loss, but the
// connector's directory fills up with them: say so.
void RemoveSource(const std::string& path) {
  if (!platform::RemoveFile(path)) WriteTraceLine("source file could not be deleted");
}

// The error log's line for a file the mail lost: the service's log keeps a
// line only up to 217 characters of text, so a long name is cut.
std::string LostFileLine(std::string_view name, const std::string& why) {
  constexpr size_t kMaxText = 217;
  const std::string head = "Mail not submitted, moved to badmail: file \"";
  const std::string tail = "\" could not be taken in (" + why + ")";
  const size_t room =
      kMaxText > head.size() + tail.size() ? kMaxText - head.size() - tail.size() : 0;
  std::string shown(name);
  if (shown.size() > room) shown = shown.substr(0, room > 3 ? room - 3 : 0) + "...";
  return head + shown + tail;
}

// The store's name is made here, never over a file that has it: another
// process may have taken a name since it was given. `make_name` writes a
// new name of the store into `stored`; `place` puts the file at it, and
// kTaken asks for another.
template <class MakeName, class Place>
Placed PlaceAtNewName(MakeName make_name, char* stored, Place place) {
  Placed placed = Placed::kTaken;
  for (int attempt = 0; placed == Placed::kTaken; ++attempt) {
    make_name(stored);
    if (stored[0] == '\0' || attempt == kNameAttempts) break;
    placed = place(stored);
  }
  return placed;
}

// What TakeInBody says of a body with no text left: no loss.
constexpr char kEmptyBody[] = "(empty body)";

// Why an empty source is refused, or empty when it is part of the mail: an
// empty attachment, or the empty piece of an empty list, is part of the
// mail as sent; a file that is not there at all is a loss.
std::string WhyEmptyRefused(const std::string& source_path) {
  if (source_path.empty()) return {};
  const platform::FileStatus file = platform::StatusOf(source_path, false);
  if (file.regular) return {};
  return !file.exists     ? "no such file"
         : file.symlink   ? "a symbolic link"
         : file.directory ? "a directory"
                          : "not a regular file";
}

}  // namespace

bool CViaEXCHOL::AddMessageFile(std::string source_path, int is_attachment) {
  WriteTraceLine("Full path is");
  WriteTraceLine(source_path);
  const std::string file_name(platform::FileNameOf(source_path));
  WriteTraceLine("Filename is");
  WriteTraceLine(file_name);

  // The mail goes to badmail rather than out as a fax without this file.
  auto lost = [&](const std::string& why) {
    WriteErrorLog(LostFileLine(file_name, why));
    return false;
  };

  const int32_t size = GetSizeFile(source_path);
  if (size == 0) {
    WriteTraceLine("file length is 0 for some reason");
    const std::string why = WhyEmptyRefused(source_path);
    if (why.empty()) return true;
    WriteTraceLine("file refused: " + why + "; left where it is");
    return lost(why);
  }
  // Outside a mail's intake (a caller of its own), the places are looked up
  // for this file alone.
  std::optional<inbound::KeptPlaces> own_lookup;
  const inbound::KeptPlaces* kept = inbound::KeptPlaces::Current();
  if (!kept) kept = &own_lookup.emplace(*this);
  const std::string refused = WhyRefused(source_path, *kept);
  if (!refused.empty()) {
    WriteTraceLine("file refused: " + refused + "; left where it is");
    return lost(refused);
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
  const std::string why = is_attachment ? TakeInAttachment(source_path, extension, stored)
                                        : TakeInBody(source_path, stored);
  if (why == kEmptyBody) return true;  // a body with no text left is a mail without text
  if (!why.empty()) return lost(why);

  auto* item = new CFileItem();
  item->PutItem(stored, file_name, "", size, type, 0);
  if (is_attachment) {
    Message->AddFile(item);
  } else {
    Message->AddBodyFile(item);
  }
  return true;
}

std::string CViaEXCHOL::TakeInAttachment(const std::string& source_path,
                                         const std::string& extension, char* stored) {
  const Placed placed =
      PlaceAtNewName([&](char* name) { MakeFileName(name, extension.c_str()); }, stored,
                     [&](const char* name) { return MoveIn(source_path, name); });
  if (placed == Placed::kTaken) {
    WriteTraceLine("could not make a file in the message store; source kept");
    return "no file could be made in the message store";
  }
  if (placed == Placed::kFailed) {
    // The source stays: a copy that failed must not cost the mail its file.
    WriteTraceLine("copy to the message store failed; source kept");
    return "the copy into the message store failed";
  }
  if (placed == Placed::kCopied) RemoveSource(source_path);
  return {};
}

std::string CViaEXCHOL::TakeInBody(const std::string& source_path, char* stored) {
  const Placed placed =
      PlaceAtNewName([&](char* name) { MakeFileName(name, "txt"); }, stored, MakeEmpty);
  if (placed != Placed::kMade) {
    WriteTraceLine("could not make a file in the message store; source kept");
    return "no file could be made in the message store";
  }
  const int converted = ConvertHtmlToText(source_path, stored);
  if (converted > 0) {
    RemoveSource(source_path);
    return {};
  }
  WriteTraceLine("failed to remove HTML part or HTML body empty");
  if (converted == 0) {
    RemoveSource(source_path);
    return kEmptyBody;
  }
  // Nothing was read or written: keep the body for another try.
  WriteTraceLine("body conversion failed; source kept");
  platform::RemoveFile(stored);
  return "the body could not be read or converted";
}

namespace inbound {
namespace {

const KeptPlaces* g_current = nullptr;  // the one polling thread's mail

}  // namespace

KeptPlaces::KeptPlaces(const CViaEXCHOL& driver) : driver_(driver), outer_(g_current) {
  g_current = this;
}

KeptPlaces::~KeptPlaces() { g_current = outer_; }

const KeptPlaces* KeptPlaces::Current() { return g_current; }

void KeptPlaces::LookUp() const {
  if (looked_up_) return;
  looked_up_ = true;
  store_ = platform::CanonicalPath(CMovDriver::StoreDirectory());
  const Own own[] = {
      {"Data\\DRIVER.INI", "the driver's settings file", {}},
      {driver_.Service ? driver_.ServiceSettingsPath() : std::string(),
       "the service's settings file",
       {}},
      {g_driver.TraceFilePath, "the trace log", {}},
      {driver_.ErrorLogPath, "the error log", {}},
  };
  for (const Own& o : own) {
    if (o.path.empty()) continue;
    own_.push_back(o);
    own_.back().status = platform::StatusOf(o.path, true);
  }
}

const std::string& KeptPlaces::Store() const {
  LookUp();
  return store_;
}

const std::vector<KeptPlaces::Own>& KeptPlaces::OwnFiles() const {
  LookUp();
  return own_;
}

MailFiles::MailFiles(const CMessage& record) {
  for (const auto& item : record.Files) before_.insert(item.get());
}

void MailFiles::TakeOut(CMessage* record) const {
  for (auto it = record->Files.begin(); it != record->Files.end();) {
    if (before_.count(it->get())) {
      ++it;
      continue;
    }
    std::string path;
    (*it)->GetItem(&path, nullptr, nullptr, nullptr, nullptr, nullptr);
    platform::RemoveFile(path);
    it = record->Files.erase(it);
    --record->FileCount;
  }
  record->FileCursor = record->Files.end();
}

bool MailFiles::Added(const CMessage& record) const {
  for (const auto& item : record.Files) {
    if (!before_.count(item.get())) return true;
  }
  return false;
}

}  // namespace inbound

int CViaEXCHOL::ConvertHtmlToText(std::string input_path, std::string output_path) {
  return inbound::ConvertHtmlFile(input_path, output_path,
                                  [](std::string_view line) { WriteTraceLine(std::string(line)); });
}
