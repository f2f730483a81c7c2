/*
 * Implements the in-process connector over one process-wide Mailbox, which every connector object
 * reads its answers from and records its calls into. ReceiveMessage hands over the front of the
 * queue and pops it. The other calls append their arguments to the mailbox's lists and return the
 * result codes set there. Register makes the factory serve the connector class, and MakeArray and
 * MakeMail build the arrays a caller queues.
 */
#include "components/inprocess/inprocess_connector.h"

#include "connector/component_base.h"
#include "platform/codepage.h"

namespace inprocess {
namespace {

// A null BSTR reads as empty text; otherwise the length comes from SysStringLen, so embedded null
// characters are kept.
std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

class Connector : public connector::ConnectorBase {
 public:
  HRESULT ReceiveMessage(SAFEARRAY** message) override {
    if (!message) return E_POINTER;
    *message = nullptr;
    Mailbox& box = TheMailbox();
    // Counted even when the queue is empty, so every poll shows in receives.
    ++box.receives;
    if (box.queue.empty()) return S_OK;
    *message = box.queue.front().Release();
    box.queue.pop_front();
    return S_OK;
  }
  HRESULT SendMessage(SAFEARRAY* message, int32_t* result) override {
    Mailbox& box = TheMailbox();
    connector::OutboundMail mail;
    connector::DecodeOutbound(message, &mail);
    box.sent.push_back(std::move(mail));
    // The mail is recorded before the HRESULT is checked, so a failing send still appears in sent,
    // and *result is left untouched.
    if (box.send_hresult != S_OK) return box.send_hresult;
    *result = box.send_result;
    return S_OK;
  }
  HRESULT MoveToBadmail(BSTR id, int32_t* result) override {
    TheMailbox().badmailed.push_back(Text(id));
    *result = TheMailbox().badmail_result;
    return S_OK;
  }
  HRESULT DeleteMessage(BSTR id, int32_t* result) override {
    TheMailbox().deleted.push_back(Text(id));
    *result = TheMailbox().delete_result;
    return S_OK;
  }
  HRESULT TestConnection(int32_t* result) override {
    ++TheMailbox().tests;
    *result = TheMailbox().test_result;
    return S_OK;
  }
};

IExchangeOnlineConnector* Make(HRESULT*) { return new Connector(); }

HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** object) {
  return connector::GetClassObject(clsid, iid, object, Make);
}

}  // namespace

// Replaces every field with its default; the queued SafeArrays go with the old deque.
void Mailbox::Reset() { *this = Mailbox(); }

Mailbox& TheMailbox() {
  // Allocated once and never deleted, so it stays valid to the end of the process whatever the
  // order of static destruction.
  static Mailbox* box = new Mailbox();
  return *box;
}

void Register() {
  platform::RegisterComponentFactory(CLSID_ExchangeOnlineConnector, GetClassObject);
}

platform::SafeArray MakeArray(const std::vector<std::string>& utf8_items) {
  std::vector<std::u16string> items;
  for (const std::string& item : utf8_items) items.push_back(platform::Utf8ToWide(item));
  return platform::MakeBstrVector(items);
}

platform::SafeArray MakeMail(const connector::InboundMail& mail) {
  platform::SafeArray array;
  connector::EncodeInbound(mail, &array);
  return array;
}

}  // namespace inprocess
