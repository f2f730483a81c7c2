// One inbound array, every element arbitrary, through the whole driver: the
// library loaded as the service loads it, an in-process connector, a
// scratch store.
//
// Input layout, read front to back until it runs out:
//   1 byte   element count (0 to 40)
//   then per element, 1 byte kind:
//     0     a null element
//     1     text: 2-byte length n, then n code units (2 bytes each, any value)
//     2     a file: 2-byte length n, then n bytes written to a fresh file
//           whose absolute path becomes the element
//     3     a list of two files, comma-joined (an attachment list)
// The status element is read as given, except that an odd first byte forces
// "0" so most inputs reach the conversion.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "components/inprocess/inprocess_connector.h"
#include "hostkit/host_kit.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace {

// Loaded once and never unloaded: the fuzzer ends the process itself.
hostkit::DriverLibrary* g_driver = nullptr;
std::string g_dir;
CService g_service;
int g_file_counter = 0;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  size_t Length() { return Byte() | static_cast<size_t>(Byte()) << 8; }
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

std::string NewFile(const std::string& content) {
  const std::string path = g_dir + "/in/f" + std::to_string(g_file_counter++) + ".html";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

void EmptyFolder(const std::string& dir) {
  std::vector<std::string> names;
  platform::ListDirectory(dir, &names);
  for (const std::string& n : names) std::remove((dir + "/" + n).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = testing_support::MakeTempDir("fuzz-inbound");
  if (g_dir.empty()) std::abort();
  if (chdir(g_dir.c_str()) != 0) std::abort();
  mkdir("Data", 0755);
  mkdir("Data/store", 0755);
  mkdir("in", 0755);
  std::ofstream("Data/DRIVER.INI") << "[ExchangeOnline]\r\nTraceLog=off\r\ncoversheet=Cover\r\n";
  hostkit::SetUpService(hostkit::PathsUnder(g_dir), &g_service);
  inprocess::Register();
  std::string error;
  g_driver = hostkit::DriverLibrary::Load(hostkit::DriverBesideProgram(), &error).release();
  if (!g_driver) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const uint8_t first = size ? data[0] : 0;
  const size_t count = in.Byte() % 41;
  platform::SafeArray array(SafeArrayCreateVector(VT_BSTR, 0, static_cast<uint32_t>(count)));
  for (size_t i = 0; i < count && !in.Empty(); ++i) {
    std::u16string text;
    bool null = false;
    switch (in.Byte() % 4) {
      case 0:
        null = true;
        break;
      case 1: {
        const std::string bytes = in.Bytes(in.Length() * 2);
        for (size_t k = 0; k + 1 < bytes.size(); k += 2) {
          text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[k]) |
                                               static_cast<uint8_t>(bytes[k + 1]) << 8));
        }
        break;
      }
      case 2: {
        const std::string path = NewFile(in.Bytes(in.Length()));
        text.assign(path.begin(), path.end());
        break;
      }
      case 3: {
        const std::string path = NewFile(in.Bytes(in.Length())) + "," + NewFile("%PDF-1.4");
        text.assign(path.begin(), path.end());
        break;
      }
    }
    if (i == Index(connector::Inbound::kStatus) && (first & 1)) {
      text = connector::StatusText(connector::kOk);
    }
    if (null) continue;
    platform::Bstr element = platform::Bstr::FromUtf16(text);
    const int32_t index = static_cast<int32_t>(i);
    SafeArrayPutElement(array.get(), &index, element.get());
  }
  inprocess::TheMailbox().queue.push_back(std::move(array));
  {
    CMessage record;
    hostkit::PollOnce(*g_driver, &g_service, &record);
  }
  inprocess::TheMailbox().Reset();
  EmptyFolder(g_dir + "/in");
  EmptyFolder(g_dir + "/Data/store");
  return 0;
}
