// The IMAP reply reader fed any server bytes through a fake connection, in
// pieces of a size the first byte picks: three commands sent together (a
// SELECT, a fetch of a body, a search) are answered or the connection is
// lost, never a crash or a hang; nothing kept passes the bounds; a body
// never brings more than it announced; LIST lines parse or are refused.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "components/mailbox/net/imap_folder_name.h"
#include "components/mailbox/net/imap_reply.h"
#include "tests/mailbox/fake_imap_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string server(reinterpret_cast<const char*>(data) + 1, size - 1);
  mailbox_test::FakeImapConnection connection(server, piece);
  mailbox::ReplyLimits limits;
  limits.line_bytes = 4096;
  limits.literal_bytes = 1024;
  limits.reply_bytes = 8192;
  limits.reply_lines = 64;
  mailbox::ImapReplyReader reader(&connection, limits);
  const mailbox::Deadline deadline = mailbox::SteadyClock::now() + std::chrono::hours(1);
  size_t announced = 0, taken = 0;
  int begun = 0;
  const mailbox::BodySink body = {[&](size_t n) {
                                    ++begun;
                                    announced = n;
                                  },
                                  [&](std::string_view p) { taken += p.size(); }};
  const std::string tags[] = {reader.Issue("SELECT \"INBOX\"", deadline),
                              reader.Issue("UID FETCH 1 (BODY.PEEK[])", deadline),
                              reader.Issue("UID SEARCH UID 1", deadline)};
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> lines;
    std::string status;
    const mailbox::Outcome o =
        reader.Reply(tags[i], deadline, &lines, &status, i == 1 ? &body : nullptr);
    if (o == mailbox::Outcome::kLost) {
      if (!reader.lost() || !lines.empty()) std::abort();
      break;
    }
    size_t kept = 0;
    for (const std::string& line : lines) {
      if (line.size() > limits.line_bytes) std::abort();
      kept += line.size();
      std::string separator, name, text;
      if (mailbox::ParseListLine(line, &separator, &name)) mailbox::DecodeFolderName(name, &text);
    }
    if (kept > limits.reply_bytes || lines.size() > limits.reply_lines) std::abort();
  }
  if (begun > 1 || taken > announced) std::abort();
  return 0;
}
