// Reference counting, interface lookup and the class factory shared by the
// connector components, so each component writes only its five methods.
#pragma once

#include <atomic>

#include "connector/connector_interface.h"

namespace connector {

class ConnectorBase : public IExchangeOnlineConnector {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IExchangeOnlineConnector) {
      *object = static_cast<IExchangeOnlineConnector*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(unsigned* count) override {
    if (count) *count = 0;
    return E_NOTIMPL;
  }
  HRESULT GetTypeInfo(unsigned, uint32_t, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, char16_t**, unsigned, uint32_t, int32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(int32_t, const IID&, uint32_t, uint16_t, void*, void*, void*, unsigned*) override {
    return E_NOTIMPL;
  }

 protected:
  virtual ~ConnectorBase() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// Creates objects through `make`, which returns a new object holding one
// reference, or null with *status set.
template <class Make>
class ClassFactory : public IClassFactory {
 public:
  explicit ClassFactory(Make make) : make_(make) {}
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    HRESULT status = E_FAIL;
    IExchangeOnlineConnector* made = make_(&status);
    if (!made) return status;
    const HRESULT hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
  }
  HRESULT LockServer(int) override { return S_OK; }

 private:
  virtual ~ClassFactory() = default;
  Make make_;
  std::atomic<ULONG> refs_{1};
};

// The body of a component's DllGetClassObject.
template <class Make>
HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** object, Make make) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_ExchangeOnlineConnector) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new ClassFactory<Make>(make);
  const HRESULT hr = factory->QueryInterface(iid, object);
  factory->Release();
  return hr;
}

}  // namespace connector
