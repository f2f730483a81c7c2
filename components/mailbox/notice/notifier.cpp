#include "components/mailbox/notice/notifier.h"

#include <algorithm>

#include "components/mailbox/complain.h"
#include "components/mailbox/mailbox_text.h"
#include "components/mailbox/mime/mime_build.h"
#include "components/mailbox/notice/notice.h"
#include "platform/clock.h"
#include "platform/codepage.h"

namespace mailbox {

void Notifier::KeepRefused(const Settings& s, const std::string& id, ParseResult result,
                           const ReceivedMail& parsed, const FetchedMail& fetched,
                           const platform::File& file) {
  if (!s.notify_sender) return;
  Kept kept;
  kept.head = parsed.head;
  if (!kept.head.read) {
    if (fetched.held()) {
      ReadMailHead(fetched.bytes(), &kept.head);
    } else {
      ReadMailHeadFile(file, &kept.head);
    }
  }
  const MailLimits limits{s.max_mail_bytes, s.max_mime_depth, s.max_mime_parts};
  kept.reason = RefusalReason(result, limits, parsed.refusal, GatewayDomain(s.address));
  kept_[id] = std::move(kept);
}

void Notifier::KeepHandedOut(const Settings& s, const std::string& id, const MailHead& head,
                             const connector::InboundMail& described) {
  if (!s.notify_sender) return;
  Kept kept;
  kept.head = head;
  // Paths are bytes on disk, named through the code page; so are the names
  // the driver got.
  const std::vector<std::string> paths =
      SplitCommas(platform::WideToAnsi(described.attachment_paths));
  const std::vector<std::string> names =
      SplitCommas(platform::WideToAnsi(described.attachment_names));
  for (size_t i = 0; i < paths.size(); ++i) {
    kept.files.emplace_back(paths[i], platform::AnsiToUtf8(i < names.size() ? names[i] : ""));
  }
  kept.body = platform::WideToAnsi(described.body_path);
  kept_[id] = std::move(kept);
}

std::optional<Notifier::Notice> Notifier::Take(const std::string& id) {
  const auto it = kept_.find(id);
  if (it == kept_.end()) return std::nullopt;
  Notice notice{std::move(it->second.head), std::move(it->second.reason)};
  const Kept& kept = it->second;
  if (notice.reason.empty()) {
    // What the driver left: a file it never tried, or the one it lost. An
    // empty attachment it leaves as well, and loses nothing by it.
    const auto left = [](const std::string& path) {
      const platform::FileStatus file = platform::StatusOf(path, false);
      return file.exists && (!file.regular || platform::FileSize(path) > 0);
    };
    for (const auto& [path, name] : kept.files) {
      if (!path.empty() && left(path)) {
        notice.reason = LostFileReason(name, false);
        break;
      }
    }
    if (notice.reason.empty() && !kept.body.empty() && left(kept.body)) {
      notice.reason = LostFileReason("", true);
    }
    if (notice.reason.empty()) notice.reason = LostFileReason("", false);
  }
  kept_.erase(it);
  return notice;
}

std::vector<SentNotice> Notifier::ReadLog(const std::string& path) {
  std::vector<SentNotice> sent;
  if (!ReadNoticeLog(path, &sent)) ComplainOfCall("cannot read " + path);
  for (const SentNotice& n : unwritten_) {
    if (std::find(sent.begin(), sent.end(), n) == sent.end()) sent.push_back(n);
  }
  return sent;
}

void Notifier::Tell(const std::string& line) {
  if (line == last_failure_) return;
  last_failure_ = line;
  Complain(line);
}

void Notifier::Send(const Settings& s, Transport* transport, const Notice& notice) {
  if (!s.notify_sender) return;
  std::string from_name, from_address;
  if (!ParseSenderSetting(s.address, &from_name, &from_address)) {
    Tell(
        "no notice can go to the sender of a mail in badmail: Address is not set or is not "
        "one mail address");
    return;
  }
  if (!WhyNoNotice(notice.head, from_address).empty()) return;
  if (!transport) {
    Tell("no notice can go to the sender of a mail in badmail: neither Outbox nor SmtpUrl is set");
    return;
  }
  const std::string to = NoticeRecipient(notice.head);
  if (!Reserve(s, to)) return;
  const Result done =
      transport->Send(MakeNotice(notice.head, to, notice.reason, from_name, from_address));
  if (!done.ok()) {
    Tell("a notice to the sender of a mail in badmail could not be sent: " + done.Text());
    return;
  }
  last_failure_.clear();
}

bool Notifier::Reserve(const Settings& s, const std::string& to) {
  const std::string path = s.output_directory + "/" + kNoticeLogName;
  const std::string lock_path = s.output_directory + "/" + kNoticeLockName;
  const platform::File lock = LockNoticeLog(lock_path);
  if (!lock.IsOpen()) {
    ComplainOfCall("no notice goes to the sender of a mail in badmail: cannot lock " + lock_path);
    return false;
  }
  std::vector<SentNotice> sent = ReadLog(path);
  const int64_t now = platform::Now();
  if (NoticesWithin(sent, to, now) >= s.notify_per_hour) {
    if (held_back_.insert(LowerAscii(to)).second) {
      Complain("no more notices go to " + to + " within the hour: " +
               std::to_string(s.notify_per_hour) + " went already (NotifyPerHour)");
    }
    return false;
  }
  held_back_.erase(LowerAscii(to));
  sent = StillCounting(sent, now);
  sent.push_back({now, to});
  std::string what;
  if (WriteNoticeLog(path, sent, &what)) {
    unwritten_.clear();
  } else {
    // This process still counts them.
    ComplainOfCall(what);
    unwritten_ = sent;
  }
  return true;
}

}  // namespace mailbox
