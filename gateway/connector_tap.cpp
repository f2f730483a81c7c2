#include "gateway/connector_tap.h"

#include <algorithm>
#include <climits>

#include "connector/codec.h"
#include "connector/component_base.h"
#include "connector/mail_wait.h"
#include "platform/codepage.h"

namespace gateway {
namespace {

TapNotes g_notes;

class ConnectorTap;
// The tap the driver holds: the driver keeps one connector for the
// process, and makes another only after releasing it. Only the service's
// thread reaches it.
ConnectorTap* g_live_tap = nullptr;

class ConnectorTap : public connector::ConnectorBase {
 public:
  explicit ConnectorTap(IExchangeOnlineConnector* real) : real_(real) { g_live_tap = this; }
  ~ConnectorTap() override {
    if (g_live_tap == this) g_live_tap = nullptr;
  }

  // Interfaces other than the connector's own (the component's run
  // interface, its kept mail) are the component's.
  HRESULT QueryInterface(const IID& iid, void** object) override {
    const HRESULT hr = ConnectorBase::QueryInterface(iid, object);
    if (hr != E_NOINTERFACE) return hr;
    return real_->QueryInterface(iid, object);
  }
  HRESULT ReceiveMessage(SAFEARRAY** message) override {
    const HRESULT hr = real_->ReceiveMessage(message);
    g_notes.receive_status.reset();
    connector::InboundMail mail;
    if (SUCCEEDED(hr) && message && *message && connector::DecodeInbound(*message, &mail)) {
      g_notes.receive_status = connector::StatusCode(mail.status);
    }
    return hr;
  }
  HRESULT SendMessage(SAFEARRAY* message, int32_t* result) override {
    return real_->SendMessage(message, result);
  }
  HRESULT MoveToBadmail(BSTR id, int32_t* result) override {
    g_notes.moved_to_badmail = true;
    return real_->MoveToBadmail(id, result);
  }
  HRESULT DeleteMessage(BSTR id, int32_t* result) override {
    g_notes.deleted = platform::WideToUtf8(id ? std::u16string_view(id, SysStringLen(id)) : u"");
    return real_->DeleteMessage(id, result);
  }
  HRESULT TestConnection(int32_t* result) override {
    const HRESULT hr = real_->TestConnection(result);
    if (SUCCEEDED(hr) && result) g_notes.test_result = *result;
    return hr;
  }

 private:
  platform::ComPtr<IExchangeOnlineConnector> real_;
};

HRESULT GetTapClassObject(const CLSID& clsid, const IID& iid, void** object);

IExchangeOnlineConnector* MakeTap(HRESULT* status) {
  // The component itself, found as if the tap were not there: through the
  // libraries registered in this process and the registry file.
  platform::RegisterComponentFactory(CLSID_ExchangeOnlineConnector, nullptr);
  platform::ComPtr<IExchangeOnlineConnector> real;
  *status = CoCreateInstance(CLSID_ExchangeOnlineConnector, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IExchangeOnlineConnector, real.PutVoid());
  platform::RegisterComponentFactory(CLSID_ExchangeOnlineConnector, GetTapClassObject);
  if (FAILED(*status)) return nullptr;
  if (!real) {
    *status = E_NOINTERFACE;
    return nullptr;
  }
  return new ConnectorTap(real.Release());
}

HRESULT GetTapClassObject(const CLSID& clsid, const IID& iid, void** object) {
  return connector::GetClassObject(clsid, iid, object, MakeTap);
}

}  // namespace

void InstallConnectorTap() {
  platform::RegisterComponentFactory(CLSID_ExchangeOnlineConnector, GetTapClassObject);
}

TapNotes TakeTapNotes() {
  TapNotes notes = std::move(g_notes);
  g_notes = TapNotes();
  return notes;
}

MailWait WaitForMail(std::chrono::steady_clock::time_point until) {
  if (!g_live_tap) return MailWait::kUnsupported;
  // The component's own interface, reached through the tap as the driver
  // would reach it; the reference keeps the component alive for the wait.
  platform::ComPtr<IMailWait> wait;
  if (FAILED(g_live_tap->QueryInterface(IID_IMailWait, wait.PutVoid())) || !wait) {
    return MailWait::kUnsupported;
  }
  const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             until - std::chrono::steady_clock::now())
                             .count();
  int32_t news = connector::kMailLost;
  if (FAILED(wait->WaitForMail(static_cast<int32_t>(std::clamp<long long>(left, 0, INT32_MAX)),
                               &news))) {
    return MailWait::kLost;
  }
  switch (news) {
    case connector::kMailNews:
      return MailWait::kNews;
    case connector::kMailTimeUp:
      return MailWait::kTimeUp;
    case connector::kMailStopped:
      return MailWait::kStopped;
    case connector::kMailUnsupported:
      return MailWait::kUnsupported;
    default:
      return MailWait::kLost;
  }
}

}  // namespace gateway
