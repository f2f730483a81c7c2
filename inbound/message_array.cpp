#include "inbound/message_array.h"

#include "platform/codepage.h"

namespace inbound {

platform::Bstr ElementBstr(SAFEARRAY* array, int32_t index) {
  platform::Bstr element;
  if (FAILED(SafeArrayGetElement(array, &index, element.Put()))) element.Put();
  return element;
}

std::string ElementText(SAFEARRAY* array, int32_t index) {
  return platform::WideToAnsi(ElementBstr(array, index).view());
}

bool HasInboundShape(SAFEARRAY* array, int32_t* upper) {
  VARTYPE type = VT_EMPTY;
  int32_t lower = -1;
  *upper = -1;
  return array && SafeArrayGetDim(array) == 1 && SUCCEEDED(SafeArrayGetVartype(array, &type)) &&
         type == VT_BSTR && SUCCEEDED(SafeArrayGetLBound(array, 1, &lower)) && lower == 0 &&
         SUCCEEDED(SafeArrayGetUBound(array, 1, upper)) && *upper >= 15;
}

}  // namespace inbound
