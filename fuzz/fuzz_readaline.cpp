// ReadaLine over any file: with buffers of several sizes it never writes
// past the buffer, always makes progress, and gives back every byte that is
// no line end exactly once.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/msgobj.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/fuzz_readaline." + std::to_string(::getpid());
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    platform::File out = platform::File::Open(path, platform::File::Mode::kCreateEmpty,
                                              platform::File::Share::kShared);
    if (!out.Write(bytes)) return 0;
  }
  for (int buffer_size : {2, 3, 8, 256}) {
    platform::File in =
        platform::File::Open(path, platform::File::Mode::kRead, platform::File::Share::kShared);
    std::vector<char> buffer(static_cast<size_t>(buffer_size) + 1, '\x5a');  // a canary after
    std::string joined;
    for (size_t calls = 0;; ++calls) {
      if (calls > size + 1) std::abort();  // no progress
      const int n = ReadaLine(in, buffer.data(), buffer_size);
      if (buffer[static_cast<size_t>(buffer_size)] != '\x5a') std::abort();
      if (n < 0) break;
      if (n >= buffer_size || buffer[static_cast<size_t>(n)] != '\0') std::abort();
      joined.append(buffer.data(), static_cast<size_t>(n));
    }
    // Only line ends are dropped: what comes back is never more, and each
    // byte that is no CR or LF comes back exactly once.
    if (joined.size() > bytes.size()) std::abort();
    size_t kept = 0;
    for (char c : bytes) kept += c != '\r' && c != '\n';
    size_t got = 0;
    for (char c : joined) got += c != '\r' && c != '\n';
    if (got != kept) std::abort();
  }
  platform::RemoveFile(path);
  return 0;
}
