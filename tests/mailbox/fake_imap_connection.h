// A connection that plays a server's bytes back, a piece at a time, and
// keeps what the client sent: for the reply reader's tests and its fuzz
// target.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "components/mailbox/net/imap_connection.h"

namespace mailbox_test {

class FakeImapConnection : public mailbox::ImapConnection {
 public:
  // What comes after the server's bytes.
  enum class End {
    kClose,    // the server closes the connection
    kSilence,  // nothing more: a wait ends at its deadline
    kStop,     // a stop is requested
  };

  // `server` is given `piece` bytes at a time; from its byte `slow_from`
  // on, each piece after `delay`.
  explicit FakeImapConnection(std::string server, size_t piece = 1, End end = End::kClose,
                              std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                              size_t slow_from = 0)
      : server_(std::move(server)),
        piece_(std::max<size_t>(piece, 1)),
        end_(end),
        delay_(delay),
        slow_from_(slow_from) {}

  mailbox::WireIo Send(std::string_view bytes, mailbox::Deadline) override {
    if (closed_) return mailbox::WireIo::kClosed;
    sent_.append(bytes);
    return mailbox::WireIo::kOk;
  }

  mailbox::WireIo Receive(char* buffer, size_t capacity, size_t* got,
                          mailbox::Deadline deadline) override {
    *got = 0;
    if (closed_) return mailbox::WireIo::kClosed;
    if (at_ < server_.size()) {
      if (delay_.count() > 0 && at_ >= slow_from_) {
        const auto ready = std::chrono::steady_clock::now() + delay_;
        if (ready > deadline) {
          std::this_thread::sleep_until(deadline);
          return mailbox::WireIo::kTimedOut;
        }
        std::this_thread::sleep_until(ready);
      }
      const size_t n = std::min({piece_, capacity, server_.size() - at_});
      std::memcpy(buffer, server_.data() + at_, n);
      at_ += n;
      *got = n;
      return mailbox::WireIo::kOk;
    }
    switch (end_) {
      case End::kClose:
        closed_ = true;
        return mailbox::WireIo::kClosed;
      case End::kSilence:
        std::this_thread::sleep_until(deadline);
        return mailbox::WireIo::kTimedOut;
      case End::kStop:
        return mailbox::WireIo::kStopped;
    }
    return mailbox::WireIo::kClosed;
  }

  bool closed() const override { return closed_; }

  const std::string& sent() const { return sent_; }

 private:
  std::string server_;
  size_t piece_;
  End end_;
  std::chrono::milliseconds delay_;
  size_t slow_from_;
  size_t at_ = 0;
  bool closed_ = false;
  std::string sent_;
};

}  // namespace mailbox_test
