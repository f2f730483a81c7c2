// The few pieces of the class framework that carry behaviour for the driver:
// the root class CObject with its runtime class, extension-module
// registration, and the resource chain through which a string is loaded by
// its number. Strings, lists and files are the standard library's.
//
// The resource chain is process-wide. Each module that joins it
// (CDynLinkLibrary) may carry a string table; AfxLoadString walks the chain
// in joining order and gives the first module's string of that number.
#pragma once

#include <map>
#include <string>

class CArchive;      // never made here: Serialize only passes it on
class CDumpContext;  // likewise for Dump

struct CRuntimeClass {
  const char* m_lpszClassName;
  int m_nObjectSize;
  const CRuntimeClass* m_pBaseClass;
  bool IsDerivedFrom(const CRuntimeClass* base) const;
};

class CObject {
 public:
  // Slots 0 to 4, in this order.
  virtual const CRuntimeClass* GetRuntimeClass() const;
  virtual ~CObject();
  virtual void Serialize(CArchive& archive);
  virtual void AssertValid() const;
  virtual void Dump(CDumpContext& context) const;

  bool IsKindOf(const CRuntimeClass* cls) const;
  static const CRuntimeClass classCObject;

 protected:
  CObject() = default;
};

typedef void* HINSTANCE;

struct AFX_EXTENSION_MODULE {
  bool bInitialized = false;
  HINSTANCE hModule = nullptr;
  HINSTANCE hResource = nullptr;
};

// Records the module's handle. True, as the framework reports for a module
// that it can serve.
bool AfxInitExtensionModule(AFX_EXTENSION_MODULE& state, HINSTANCE module);
// Takes the module's entries out of the resource chain before its code goes
// away.
void AfxTermExtensionModule(AFX_EXTENSION_MODULE& state);

// One module's entry in the resource chain. Made with new; the chain owns it
// from then on, and frees it when its module terminates.
class CDynLinkLibrary {
 public:
  explicit CDynLinkLibrary(AFX_EXTENSION_MODULE& state, bool system = false);
  CDynLinkLibrary(const CDynLinkLibrary&) = delete;
  CDynLinkLibrary& operator=(const CDynLinkLibrary&) = delete;

  void AddString(unsigned id, const std::string& text);

  HINSTANCE m_hModule;
  HINSTANCE m_hResource;
  bool m_bSystem;
  std::map<unsigned, std::string> m_strings;
};

// The string of that number from the first module in the chain that has it;
// false when none has.
bool AfxLoadString(unsigned id, std::string* text);
