// The gateway service's message library as the driver sees it: the service,
// the driver base class, the fax message record and its parts, and a few
// file helpers. Built as its own shared library (libMSGOBJ32.so) that the
// driver links against, as it links against the service's library elsewhere.
//
// CMovDriver's virtual interface. The service calls a driver only through
// this table, by position, so the order is the contract between the two and
// never changes: slots 0 to 4 are CObject's, the driver's follow. A driver
// overrides what it supplies and inherits the default given beside the rest.
//    5 RestoreErrMessages()          int  0
//    6 OpenSession()                 int  0
//    7 CloseSession()                int  0
//    8 Flush()                       int  0
//    9 GetNextMessage()              int  0
//   10 PutMessage()                  int  0
//   11 IsInitialised()               int  Initialised
//   12 TestInstall()                 int  0
//   13 Poll()                        int  0
//   14 SetOption(std::string)        int  0
//   15 SetPort(int32)                int  0
//   16 SetLine(int32)                int  0
//   17 SetTimeout(int32)             int  0
//   18 SetRetries(int32)             int  0
//   19 GetDriverName()               std::string  ""
//   20 CancelMessage()               int  0
//   21 QueryStatus()                 int  0
//   22 Suspend()                     int  0
//   23 Resume()                      int  0
//   24 Configure(int32, int32)       int  0
//   25 Notify(int32, int32)          void
//   26 Acknowledge(int32, int32)     void
//   27 IsBusy()                      bool false
//   28 SetTraceLevel(int32)          void
//   29 IsSuspended()                 bool false
//   30 SetPriority(int32)            void
// With this compiler's C++ ABI a virtual destructor takes two table entries,
// so the numbers above are positions in declaration order, which is what a
// caller compiled against this header relies on.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/framework.h"

enum FILETYPE : int32_t {
  FT_NONE = 0,
  FT_TEXT = 1,
  FT_FAX = 2,
  FT_RTF = 3,
  FT_HTML = 4,
  FT_POSTSCRIPT = 5,
  FT_PCL = 6,
  FT_IMAGE = 7,  // anything the service renders itself: images, documents
};

// How a correspondent is reached.
enum MVIA : int32_t {
  MVIA_NONE = 0,
  MVIA_FAX = 1,
  MVIA_MAIL_RECIPIENT = 23,
  MVIA_MAIL_SENDER = 28,
};

enum COPYTYPE : int32_t {
  COPY_TO = 0,
  COPY_CC = 1,
  COPY_BCC = 2,
  COPY_ORIGINATOR = 3,
};

enum ADRESSTYPE : int32_t {
  ADDRESS_NAME = 0,
  ADDRESS_MAIL = 1,
};

class CService {
 public:
  // Ends in a path separator; "Driver.ini" is appended to it directly.
  std::string DataDirectory;
  // Where the service wants its error log; given to each driver object.
  std::string ErrorLogPath;
};

// The fourteen values of PutCorrespondent, kept as given.
struct CorrespondentFields {
  std::string Text1;
  MVIA Via = MVIA_NONE;
  std::string Text3, Text4, Text5, Text6, Text7, Text8, Text9;
  COPYTYPE Copy = COPY_TO;
  std::string Text11, Text12, Text13;
  ADRESSTYPE AddressType = ADDRESS_NAME;
};

// Each class of the record has its destructor defined in this library, so its
// virtual table lives here: a record the service owns may hold objects a
// driver made, and must stay destroyable after that driver is unloaded.
class CCorrespondent : public CObject {
 public:
  CCorrespondent() = default;
  ~CCorrespondent() override;

  // Keeps all fourteen values; position 1 also becomes Name and position 5
  // MailDomain.
  void PutCorrespondent(std::string text1, MVIA via, std::string text3, std::string text4,
                        std::string text5, std::string text6, std::string text7, std::string text8,
                        std::string text9, COPYTYPE copy, std::string text11, std::string text12,
                        std::string text13, ADRESSTYPE address_type);

  std::string Name;
  std::string MailDomain;
  std::string SenderNameLast;
  std::string SenderNameFirst;
  std::string Organisation;
  std::string FromLine;

  bool HasPut = false;  // whether PutCorrespondent was ever called
  CorrespondentFields Put;
};

class CFileItem : public CObject {
 public:
  CFileItem() = default;
  ~CFileItem() override;
  void PutItem(std::string path, std::string name, std::string text, int32_t size, FILETYPE type,
               int flag);
  void GetItem(std::string* path, std::string* name, std::string* text, int32_t* size,
               FILETYPE* type, int* flag) const;

 private:
  std::string path_, name_, text_;
  int32_t size_ = 0;
  FILETYPE type_ = FT_NONE;
  int flag_ = 0;
};

class CMessage : public CObject {
 public:
  using RecipientList = std::list<std::unique_ptr<CCorrespondent>>;
  using FileList = std::list<std::unique_ptr<CFileItem>>;

  CMessage() : FileCursor(Files.end()) {}
  ~CMessage() override;
  CMessage(const CMessage&) = delete;
  CMessage& operator=(const CMessage&) = delete;

  int32_t Priority = 0;
  int32_t SendTime = 0;
  int32_t OffPeak = 0;
  CCorrespondent Sender;
  std::string Subject;
  std::string Letterhead;
  std::string CoverSheet;
  std::string ExtraText;
  RecipientList Recipients;
  int32_t RecipientCount = 0;
  FileList Files;
  FileList::iterator FileCursor;
  int32_t FileCount = 0;

  // The record takes ownership of what is added.
  void AddRecipient(CCorrespondent* recipient) {
    Recipients.emplace_back(recipient);
    ++RecipientCount;
  }
  void AddFile(CFileItem* item) {
    Files.emplace_back(item);
    ++FileCount;
  }
  void AddBodyFile(CFileItem* item) {
    Files.emplace_front(item);
    ++FileCount;
  }
  void FirstFile() { FileCursor = Files.begin(); }
  // The item at the cursor, moving the cursor on; null past the end.
  CFileItem* NextFile() {
    if (FileCursor == Files.end()) return nullptr;
    return (FileCursor++)->get();
  }
};

class CMovDriver : public CObject {
 public:
  CMovDriver(CService* service, CMessage* message);
  ~CMovDriver() override;

  virtual int RestoreErrMessages();
  virtual int OpenSession();
  virtual int CloseSession();
  virtual int Flush();
  virtual int GetNextMessage();
  virtual int PutMessage();
  virtual int IsInitialised();
  virtual int TestInstall();
  virtual int Poll();
  virtual int SetOption(std::string option);
  virtual int SetPort(int32_t value);
  virtual int SetLine(int32_t value);
  virtual int SetTimeout(int32_t value);
  virtual int SetRetries(int32_t value);
  virtual std::string GetDriverName();
  virtual int CancelMessage();
  virtual int QueryStatus();
  virtual int Suspend();
  virtual int Resume();
  virtual int Configure(int32_t a, int32_t b);
  virtual void Notify(int32_t a, int32_t b);
  virtual void Acknowledge(int32_t a, int32_t b);
  virtual bool IsBusy();
  virtual void SetTraceLevel(int32_t level);
  virtual bool IsSuspended();
  virtual void SetPriority(int32_t priority);

  CService* Service;
  CMessage* Message;
  std::string ShortName;
  int Initialised = 0;
  int StatusWord = -1;
  std::string ErrorLogPath;
  int RichTextMode = 0;

  // The message store in which MakeFileName makes files, for the whole
  // process; the service sets it before it creates drivers.
  static void SetStoreDirectory(const std::string& directory);
  static std::string StoreDirectory();

 protected:
  // Writes into buffer (256 bytes) the path of a file the message store does
  // not have, with that extension (none when the extension is empty); the
  // driver then makes it. Another process may name files in the same store,
  // so the driver makes it without replacing what is there, and asks again
  // when the name was taken meanwhile. On failure (no store) the buffer
  // holds the empty string.
  void MakeFileName(char* buffer, const char* extension);
};

// The file's size in bytes; 0 when it is missing or cannot be examined, so
// that the driver leaves it alone. Sizes beyond 32 bits are held at INT32_MAX.
int32_t GetSizeFile(const std::string& path);

// Stores in *extension the text after the last dot of the file name (after
// its last path separator), without the dot; empty when there is none.
// Returns the same text.
const char* GetExtension(const std::string* file_name, std::string* extension);

// Renames every file of the directory whose extension equals `from` (with its
// dot, ignoring case) to the same name with `to`. A file whose new name is
// taken is left as it is, so nothing is overwritten. Returns how many were
// renamed, or -1 when the directory cannot be read.
int ChangeExtension(std::string directory, std::string from, std::string to);

// Reads one line from the file's position into buffer (at most size - 1
// characters and a null), consuming the line and its end (LF or CR LF); a
// longer line is cut and the rest left for the next call. Returns the length
// read, or -1 at the end of the file or on a read error.
int ReadaLine(platform::File& file, char* buffer, int size);
