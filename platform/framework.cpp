#include "platform/framework.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

const CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), nullptr};

bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
  for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass) {
    if (c == base) return true;
  }
  return false;
}

const CRuntimeClass* CObject::GetRuntimeClass() const { return &classCObject; }
CObject::~CObject() = default;
void CObject::Serialize(CArchive&) {}
void CObject::AssertValid() const {}
void CObject::Dump(CDumpContext&) const {}
bool CObject::IsKindOf(const CRuntimeClass* cls) const {
  return GetRuntimeClass()->IsDerivedFrom(cls);
}

namespace {
std::mutex g_chain_mutex;
std::vector<std::unique_ptr<CDynLinkLibrary>>& Chain() {
  static auto* chain = new std::vector<std::unique_ptr<CDynLinkLibrary>>();
  return *chain;
}
}  // namespace

bool AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HINSTANCE module) {
  state.hModule = module;
  state.hResource = module;
  state.bInitialized = true;
  return true;
}

void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state) {
  std::lock_guard<std::mutex> lock(g_chain_mutex);
  auto& chain = Chain();
  chain.erase(std::remove_if(chain.begin(), chain.end(),
                             [&](const std::unique_ptr<CDynLinkLibrary>& e) {
                               return e->m_hModule == state.hModule;
                             }),
              chain.end());
  state.bInitialized = false;
}

CDynLinkLibrary::CDynLinkLibrary(AFX_EXTENSION_MODULE& state, bool system)
    : m_hModule(state.hModule), m_hResource(state.hResource), m_bSystem(system) {
  std::lock_guard<std::mutex> lock(g_chain_mutex);
  Chain().emplace_back(this);
}

void CDynLinkLibrary::AddString(unsigned id, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_chain_mutex);
  m_strings[id] = text;
}

bool AfxLoadString(unsigned id, std::string* text) {
  std::lock_guard<std::mutex> lock(g_chain_mutex);
  for (const auto& entry : Chain()) {
    auto it = entry->m_strings.find(id);
    if (it != entry->m_strings.end()) {
      *text = it->second;
      return true;
    }
  }
  return false;
}
