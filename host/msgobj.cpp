/*
 * Implements the message library: the record classes' destructors and setters, the driver base
 * class's default virtuals, a process-wide message store with a name maker, and file helpers. The
 * helpers cover sizes, extensions, renames by extension and line reading. The store directory is
 * one string shared by the whole process. MakeFileName only finds a name once SetStoreDirectory
 * has pointed that string at an existing folder.
 */
#include "host/msgobj.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/text.h"

CCorrespondent::~CCorrespondent() = default;
CFileItem::~CFileItem() = default;
CMessage::~CMessage() = default;

void CCorrespondent::PutCorrespondent(std::string text1, MVIA via, std::string text3,
                                      std::string text4, std::string text5, std::string text6,
                                      std::string text7, std::string text8, std::string text9,
                                      COPYTYPE copy, std::string text11, std::string text12,
                                      std::string text13, ADRESSTYPE address_type) {
  // Name and MailDomain are copied here, before the moves below empty text1 and text5.
  Name = text1;
  MailDomain = text5;
  Put = CorrespondentFields{std::move(text1),  via,
                            std::move(text3),  std::move(text4),
                            std::move(text5),  std::move(text6),
                            std::move(text7),  std::move(text8),
                            std::move(text9),  copy,
                            std::move(text11), std::move(text12),
                            std::move(text13), address_type};
  HasPut = true;
}

void CFileItem::PutItem(std::string path, std::string name, std::string text, int32_t size,
                        FILETYPE type, int flag) {
  path_ = std::move(path);
  name_ = std::move(name);
  text_ = std::move(text);
  size_ = size;
  type_ = type;
  flag_ = flag;
}

void CFileItem::GetItem(std::string* path, std::string* name, std::string* text, int32_t* size,
                        FILETYPE* type, int* flag) const {
  if (path) *path = path_;
  if (name) *name = name_;
  if (text) *text = text_;
  if (size) *size = size_;
  if (type) *type = type_;
  if (flag) *flag = flag_;
}

namespace {
std::string& StoreDir() {
  // It is allocated once and never destroyed, so it stays usable in code that runs while the
  // process exits.
  static auto* dir = new std::string();
  return *dir;
}
// Shared by every thread; fetch_add gives each name attempt its own value.
std::atomic<unsigned> g_file_counter{0};
}  // namespace

CMovDriver::CMovDriver(CService* service, CMessage* message) : Service(service), Message(message) {
  if (service) ErrorLogPath = service->ErrorLogPath;
}

CMovDriver::~CMovDriver() = default;

int CMovDriver::RestoreErrMessages() { return 0; }
int CMovDriver::OpenSession() { return 0; }
int CMovDriver::CloseSession() { return 0; }
int CMovDriver::Flush() { return 0; }
int CMovDriver::GetNextMessage() { return 0; }
int CMovDriver::PutMessage() { return 0; }
int CMovDriver::IsInitialised() { return Initialised; }
int CMovDriver::TestInstall() { return 0; }
int CMovDriver::Poll() { return 0; }
int CMovDriver::SetOption(std::string) { return 0; }
int CMovDriver::SetPort(int32_t) { return 0; }
int CMovDriver::SetLine(int32_t) { return 0; }
int CMovDriver::SetTimeout(int32_t) { return 0; }
int CMovDriver::SetRetries(int32_t) { return 0; }
std::string CMovDriver::GetDriverName() { return {}; }
int CMovDriver::CancelMessage() { return 0; }
int CMovDriver::QueryStatus() { return 0; }
int CMovDriver::Suspend() { return 0; }
int CMovDriver::Resume() { return 0; }
int CMovDriver::Configure(int32_t, int32_t) { return 0; }
void CMovDriver::Notify(int32_t, int32_t) {}
void CMovDriver::Acknowledge(int32_t, int32_t) {}
bool CMovDriver::IsBusy() { return false; }
void CMovDriver::SetTraceLevel(int32_t) {}
bool CMovDriver::IsSuspended() { return false; }
void CMovDriver::SetPriority(int32_t) {}

void CMovDriver::SetStoreDirectory(const std::string& directory) {
  std::string d = directory;
  // The trailing separator lets file names be appended directly, so "/var/store" becomes
  // "/var/store/". An empty directory stays empty.
  if (!d.empty() && d.back() != '/' && d.back() != '\\') d += '/';
  StoreDir() = d;
}

std::string CMovDriver::StoreDirectory() { return StoreDir(); }

void CMovDriver::MakeFileName(char* buffer, const char* extension) {
  buffer[0] = '\0';
  const std::string ext = extension ? extension : "";
  // A few tries cover names left by an earlier process with the same pid.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[64];
    // The name is "FX", then the low 20 bits of the pid as five hex digits, then the low 24 bits
    // of the counter as six. For example, pid 0x1234 and counter 7 give "FX01234000007".
    std::snprintf(name, sizeof name, "FX%05X%06X",
                  static_cast<unsigned>(platform::ProcessId()) & 0xFFFFF,
                  g_file_counter.fetch_add(1) & 0xFFFFFF);
    std::string file = name;
    if (!ext.empty()) file += "." + ext;
    const std::string path = StoreDir() + file;
    // A longer path and its null would not fit the 256-byte buffer, so the buffer is left empty.
    if (path.size() > 255) return;
    // The store's names are made only here: no other spelling of a new one
    // is looked for.
    if (platform::NameFreeIn(StoreDir(), file)) {
      std::memcpy(buffer, path.c_str(), path.size() + 1);
      return;
    }
    // A taken name in an existing store moves on to the next counter value. A missing store ends
    // the search, as does running out of the 1000 attempts, and the buffer stays empty.
    if (!platform::IsDirectory(StoreDir())) return;
  }
}

int32_t GetSizeFile(const std::string& path) {
  const int64_t size = platform::FileSize(path);
  if (size < 0) return 0;
  // For example, a 5 GiB file reports INT32_MAX.
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

const char* GetExtension(const std::string* file_name, std::string* extension) {
  extension->clear();
  if (file_name) {
    // Only the last path component is searched, so "/a.b/c" has no extension, and "report.tar.gz"
    // gives "gz".
    const std::string_view name = platform::FileNameOf(*file_name);
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) extension->assign(name.substr(dot + 1));
  }
  // The pointer refers into *extension and is valid only while that string is unchanged.
  return extension->c_str();
}

int ChangeExtension(std::string directory, std::string from, std::string to) {
  std::vector<std::string> names;
  if (!platform::ListDirectory(directory, &names)) return -1;
  std::string dir = platform::ResolvePath(directory);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  int renamed = 0;
  for (const std::string& name : names) {
    // The name must be longer than `from`, so a file named exactly `from` is skipped. The tail is
    // compared case-insensitively.
    if (name.size() <= from.size() ||
        !platform::EqualsIgnoringCase(name.c_str() + name.size() - from.size(), from.c_str())) {
      continue;
    }
    const std::string source = dir + name;
    const std::string target = dir + name.substr(0, name.size() - from.size()) + to;
    // Folders and other entries that are not regular files are skipped.
    if (!platform::IsRegularFile(source)) continue;
    // When the target exists the rename fails, and that file is not counted.
    if (platform::RenameFileNoReplace(source, target)) ++renamed;
  }
  return renamed;
}

int ReadaLine(platform::File& file, char* buffer, int size) {
  if (size <= 0) return -1;
  buffer[0] = '\0';
  // A buffer of one byte holds only the null.
  if (size == 1) return -1;  // no room for a character
  // Reads byte by byte: the line's end must be consumed and nothing after it,
  // and this is used for short probes only.
  int used = 0;
  bool any = false;
  bool cut = false;
  for (;;) {
    char c;
    const ssize_t n = file.Read(&c, 1);
    if (n < 0) return -1;
    if (n == 0) break;
    any = true;
    if (c == '\n') break;
    if (used == size - 1) {
      // The buffer is full. A line end that follows still belongs to this
      // line, or the next call would read it as an empty line of its own;
      // anything else is the start of the rest, and goes back to the file.
      off_t back = 1;
      if (c == '\r') {
        char next;
        const ssize_t m = file.Read(&next, 1);
        if (m <= 0 || next == '\n') break;
        back = 2;
      }
      // Steps the file back over the bytes read past the full buffer. For example, with size 4 and
      // "abcdef\n", the call stores "abc", reads 'd', steps back 1 and returns 3; the next call
      // reads "def".
      platform::FileCalls().lseek(file.fd(), -back, SEEK_CUR);
      cut = true;
      break;
    }
    buffer[used++] = c;
  }
  // This is true only when the end of the file came before any byte was read.
  if (!any) return -1;
  // A carriage return is dropped only at the real end of a line, never at a cut.
  if (!cut && used > 0 && buffer[used - 1] == '\r') --used;
  buffer[used] = '\0';
  return used;
}
