#include "components/mailbox/transports/outbox_transport.h"

#include <string>
#include <utility>

#include "components/mailbox/complain.h"
#include "components/mailbox/stores/maildir_store.h"
#include "connector/contract.h"

namespace mailbox {
namespace {

class OutboxTransport : public Transport {
 public:
  explicit OutboxTransport(std::string outbox) : outbox_(std::move(outbox)) {}

  int32_t Check() override {
    if (MakeMaildir(outbox_)) return connector::kOk;
    ComplainOfCall("cannot make the Outbox Maildir " + outbox_);
    return connector::kConnectionFailed;
  }

  int32_t Send(const OutgoingMail& mail) override {
    std::string written;
    if (DeliverToMaildir(outbox_, BuildMail(mail, LineEnds::kUnix), &written)) {
      return connector::kOk;
    }
    ComplainOfCall("cannot write into the Outbox Maildir " + outbox_);
    return connector::kSendFailed;
  }

 private:
  const std::string outbox_;
};

}  // namespace

std::unique_ptr<Transport> MakeOutboxTransport(const Settings& settings) {
  return std::make_unique<OutboxTransport>(settings.outbox);
}

}  // namespace mailbox
