#include "components/mailbox/transports/outbox_transport.h"

#include <cerrno>
#include <string>
#include <utility>

#include "components/mailbox/stores/maildir_store.h"
#include "connector/contract.h"

namespace mailbox {
namespace {

class OutboxTransport : public Transport {
 public:
  explicit OutboxTransport(std::string outbox) : outbox_(std::move(outbox)) {}

  Result Check() override {
    if (MakeMaildir(outbox_)) return Result::Ok();
    return Result::Fail(connector::kConnectionFailed, "cannot make the Outbox Maildir " + outbox_,
                        errno);
  }

  Result Send(const OutgoingMail& mail) override {
    std::string written;
    if (DeliverToMaildir(outbox_, BuildMail(mail, LineEnds::kUnix), &written)) {
      return Result::Ok();
    }
    return Result::Fail(connector::kSendFailed, "cannot write into the Outbox Maildir " + outbox_,
                        errno);
  }

 private:
  const std::string outbox_;
};

}  // namespace

std::unique_ptr<Transport> MakeOutboxTransport(const Settings& settings, const PartContext&) {
  return std::make_unique<OutboxTransport>(settings.outbox);
}

}  // namespace mailbox
