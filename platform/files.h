// Files as the driver sees them on Windows, on top of POSIX.
//
// Layout of this facility:
//   - the system-call seam (FileCalls): every call this layer makes to the
//     operating system goes through it, so tests can make any one fail;
//   - path mapping (ResolvePath, FileNameOf);
//   - the File owner, with the Windows share mode the driver relies on;
//   - whole-file helpers (CopyFile, RemoveFile, FileSize, IsRegularFile).
//
// Windows paths use backslashes and names that ignore case. ResolvePath maps
// a backslash to a slash and matches every component that does not exist as
// written against the directory's entries, ignoring ASCII case, so that
// "Data\DRIVER.INI" and ".\DATA\DRIVER.INI" reach the same file. A component
// that matches nothing keeps the case it was given, so a new file is created
// under the name the caller wrote.
//
// Every path this layer and its seam take or give is code-page text
// (Windows-1252), as the system's ANSI file calls take it; names on disk are
// UTF-8. The real entries of the seam convert at the call ("Pr\xFCf.pdf"
// opens the file the disk lists as "Prüf.pdf"), and names read back from the
// system are turned into the code page, with '?' for a character it lacks. A
// test that swaps an entry therefore sees code-page paths.
//
// Exclusive sharing is emulated with flock(LOCK_EX | LOCK_NB) taken right
// after open(): it conflicts between open file descriptions, so a second
// exclusive opener fails whether it is in this process or another. Only
// openers that go through this layer are kept out; that is all the driver
// and the host program need.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The operating system calls of the whole program. The platform layer, the
// driver, the host program and the components reach the system only through
// this table, so tests can make any one call fail (a full disk, a failed
// fsync, a directory that cannot be listed) or count them. FileCalls()
// restores nothing by itself, so a test puts back what it changed
// (ScopedFileCalls does that).
//
// Each entry behaves as the system call it names: same arguments, same
// result, errno set on failure. rename_noreplace fails with EEXIST when `to`
// exists, and with EINVAL or ENOSYS where the file system cannot promise it.
struct FileCallTable {
  // Files.
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*close)(int fd);
  int (*fsync)(int fd);
  int (*unlink)(const char* path);
  int (*rename)(const char* from, const char* to);
  int (*rename_noreplace)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*chmod)(const char* path, mode_t mode);
  int (*flock)(int fd, int operation);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  off_t (*lseek)(int fd, off_t offset, int whence);
  // Directories and names.
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  DIR* (*opendir)(const char* path);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  char* (*realpath)(const char* path, char* resolved);
  char* (*getcwd)(char* buf, size_t size);
  int (*chdir)(const char* path);
  ssize_t (*readlink)(const char* path, char* buf, size_t size);
  // The machine and the process.
  int (*gethostname)(char* name, size_t size);
  int (*clock_gettime)(clockid_t clock, struct timespec* ts);
  pid_t (*getpid)();
  uid_t (*geteuid)();
  int (*prctl)(int option, unsigned long arg2);  // the further arguments 0
};
FileCallTable& FileCalls();
const FileCallTable& RealFileCalls();

// Puts the table back as it was when the guard was made.
class ScopedFileCalls {
 public:
  ScopedFileCalls() : saved_(FileCalls()) {}
  ~ScopedFileCalls() { FileCalls() = saved_; }
  ScopedFileCalls(const ScopedFileCalls&) = delete;
  ScopedFileCalls& operator=(const ScopedFileCalls&) = delete;

 private:
  FileCallTable saved_;
};

// "Data\DRIVER.INI" -> "Data/driver.ini" when that is how the disk spells it.
std::string ResolvePath(std::string_view path);

// The text after the last backslash or slash; the whole path when it has none.
std::string_view FileNameOf(std::string_view path);

// A move-only owner of an open file. A closed File holds descriptor -1.
class File {
 public:
  enum class Mode {
    kRead,          // must exist
    kCreateEmpty,   // created when missing, emptied when present
    kAppendCreate,  // created when missing, never emptied; writes go to the end
    kWriteNew,      // must not exist yet (O_EXCL)
    // Must not exist yet, made readable by its owner only and never through
    // a symbolic link: for mail and files received from outside, which may
    // hold what others on the machine must not read.
    kWriteNewPrivate,
    // Must exist as a regular file, reached without following a symbolic
    // link at the last component and checked on the open descriptor, so
    // no name swapped in between a look and the open is read; a FIFO does
    // not block the open.
    kReadRegular,
  };
  enum class Share { kShared, kExclusive };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // On failure the File is closed and errno tells why (EWOULDBLOCK when another
  // holder has the file exclusively). A file that is emptied on open is
  // emptied only once the share lock is held.
  static File Open(std::string_view path, Mode mode, Share share);
  // Makes `path` as a new file (O_EXCL, so EEXIST when taken). Its folder is
  // found ignoring case like any path; its name is taken as written, with no
  // look for another spelling of it: for names the caller makes itself,
  // always spelled alike, where reading the whole folder for each new name
  // would cost more the fuller the folder grows.
  static File CreateNew(std::string_view path);

  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads from the current position to the end of the file into *out
  // (replacing its contents). False on a read error; *out then holds what
  // was read before it.
  bool ReadToEnd(std::string* out);
  // Reads at most count bytes; returns the number read, 0 at the end, -1 on error.
  ssize_t Read(void* buf, size_t count);
  // Writes all of data, resuming after partial writes. False on any error
  // (a full disk, say); part of the data may then be on disk.
  bool Write(std::string_view data);
  bool SeekToEnd();
  // Forces what was written onto the disk (before a rename publishes it).
  bool Sync();
  // Closes now and reports whether the close succeeded; a File closes itself
  // otherwise, and then a failed close goes unreported.
  bool Close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The whole of a file, opened for reading beside other readers (File::Mode::
// kRead). False, with errno telling why, when it cannot be opened or read;
// *text is then empty.
bool ReadWholeFile(std::string_view path, std::string* text);

// Copies byte for byte. With fail_if_exists false an existing destination is
// replaced. A failed copy removes the partial destination it made.
bool CopyFile(std::string_view from, std::string_view to, bool fail_if_exists);
// Copies into the new file `to`, failing with EEXIST when it exists; its
// folder found ignoring case, its name taken as written (see CreateNew).
bool CopyToNewName(std::string_view from, std::string_view to);
bool RemoveFile(std::string_view path);
bool RenameFile(std::string_view from, std::string_view to);
// Renames only while `to` does not exist, in one step, so a file that
// appears there meanwhile is never overwritten. False when `to` exists.
bool RenameFileNoReplace(std::string_view from, std::string_view to);
// Size in bytes; -1 when the file cannot be examined.
int64_t FileSize(std::string_view path);
// True for a regular file reached without following a symbolic link at the
// last component.
bool IsRegularFile(std::string_view path);
bool IsDirectory(std::string_view path);

// What the system tells of one path, for checks that must know which file a
// name reaches (two names with the same device and inode are one file,
// whether through a hard link or a symbolic one).
struct FileStatus {
  bool exists = false;
  bool regular = false;  // a regular file
  bool symlink = false;  // only when the link itself was examined
  bool directory = false;
  uint64_t device = 0, inode = 0, links = 0;
  int64_t size = 0;
  mode_t mode = 0;
};
// With follow_link false the last component is examined itself (lstat).
FileStatus StatusOf(std::string_view path, bool follow_link);

// Gives `from` the new name `to` in one rename, when that moves no bytes:
// `from` a regular file with a single link (a second name would otherwise
// keep the data shared with whoever holds it), on the same file system as
// `to`. `to` is never replaced. Its folder is found ignoring case, its name
// is taken as written (see File::CreateNew). The file then has the
// permissions a file this process makes gets, as if it had been copied.
//   kMoved        done
//   kTaken        `to` exists; nothing changed
//   kCopyInstead  a rename cannot do it; nothing changed
enum class MoveResult { kMoved, kTaken, kCopyInstead };
MoveResult MoveToNewName(std::string_view from, std::string_view to);

// True when `folder` (found ignoring case) is a directory with no entry
// named `name` as written.
bool NameFreeIn(std::string_view folder, std::string_view name);

}  // namespace platform

namespace platform {
// The names in a directory, without "." and "..". False when it cannot be read.
bool ListDirectory(std::string_view path, std::vector<std::string>* names);
// The absolute path with every link, "." and ".." resolved; empty when the
// path does not exist.
std::string CanonicalPath(std::string_view path);
// Removes a directory that is empty; false otherwise.
bool RemoveEmptyDirectory(std::string_view path);
// The process's working directory; empty when it cannot be told.
std::string CurrentDirectory();
// A path as the driver names it, resolved (ResolvePath) and made absolute
// against the working directory, without a trailing slash; "" stays "".
//   "Data\DRIVER.INI" -> "/var/lib/mailgate/Data/DRIVER.INI";  "/srv/in/" -> "/srv/in"
std::string AbsolutePath(std::string_view path);
// Makes `path` the working directory; false (errno set) when it cannot.
bool ChangeDirectory(std::string_view path);
// The file a symbolic link names; empty when `path` is no readable link.
std::string LinkTarget(std::string_view path);
// This machine's name; empty when it cannot be told.
std::string HostName();
// Creates the directory and any missing parents; true when it exists after.
bool MakeDirectories(std::string_view path);
// Makes the last folder of `path` afresh, mode 0700; its parent must exist.
// False with EEXIST when anything has the name already, a symbolic link
// planted there included, so nothing the caller writes into it can land
// elsewhere.
bool MakePrivateDirectory(std::string_view path);
// Forces the directory's entries (a file just renamed into it) onto the
// disk. False (errno set) when it cannot be opened or synced.
bool SyncDirectory(std::string_view path);
// Wall-clock time, to the microsecond, as the system tells it.
struct timespec WallTime();
// This process's identifier.
pid_t ProcessId();
// The user this process acts as (its effective user id).
uid_t EffectiveUser();
// From now on the process leaves no core file, and no other process of its
// user may attach to it or read its memory: once it holds a secret (a
// password, a token, a key), a crash must not put it on the disk. It stays
// so until the process ends or runs another program. False (errno set) when
// the system refuses.
bool ForbidCoreDumps();
// The system's reason for errno `error` ("No space left on device").
std::string ErrorText(int error);
}  // namespace platform
