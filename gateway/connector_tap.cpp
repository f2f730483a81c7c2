#include "gateway/connector_tap.h"

#include "connector/codec.h"
#include "connector/component_base.h"
#include "platform/codepage.h"

namespace gateway {
namespace {

TapNotes g_notes;

class ConnectorTap : public connector::ConnectorBase {
 public:
  explicit ConnectorTap(IExchangeOnlineConnector* real) : real_(real) {}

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

}  // namespace gateway
