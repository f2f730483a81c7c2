// The codec between the connector's arrays and plain structs: the one place
// that knows element positions (contract.h), checks an array's shape and
// converts its texts. A component fills an InboundMail and encodes it; the
// driver decodes it. The driver fills an OutboundMail and encodes it; a
// component decodes it. Neither side touches a SAFEARRAY element itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connector/contract.h"
#include "platform/oleauto.h"

namespace connector {

// One received mail as it crosses, every text UTF-16 as in the BSTR. Paths
// are bytes in the code page on the driver's side: a component makes them
// with platform::AnsiToWide, the driver reads them back with the same page.
struct InboundMail {
  std::u16string from_line, subject, recipient_names, recipient_addresses;
  std::u16string attachment_paths, attachment_names, body_path;
  std::u16string priority, send_time, letterhead, cover_sheet, extra_text;
  std::u16string status = u"10";  // decimal text; see Status
  std::u16string message_id, sender_name;
  // False when the array stopped at the identifier: the driver then leaves
  // the record's sender name as it was.
  bool has_sender_name = true;
};

// One outgoing mail as it crosses; the positions the contract leaves out are
// sent empty.
struct OutboundMail {
  std::u16string subject, recipients, attachment_paths, attachment_names, body;
};

// The status element's text for a code, and the code a text gives (read as
// atoi reads it, so " 3x" is 3 and "" is 0).
std::u16string StatusText(int32_t code);
inline std::u16string StatusText(Status status) { return StatusText(static_cast<int32_t>(status)); }
int32_t StatusCode(std::u16string_view text);

// Component side. The 17-element array of `mail`; every put is checked, and
// on any failure nothing is handed out (*array null, the status returned).
HRESULT EncodeInbound(const InboundMail& mail, platform::SafeArray* array);

// Driver side. False when `array` lacks the inbound shape (one dimension of
// BSTR from index 0, reaching the identifier); *mail is then empty. A null
// element, or one that cannot be fetched, reads as empty; elements past the
// sender name are ignored. Texts are taken whole, null units included: the
// identifier goes back to the connector as it came, and the driver's reading
// in the code page stops at the first null (platform::WideToAnsi).
bool DecodeInbound(SAFEARRAY* array, InboundMail* mail);

// Driver side. The 16-element outbound array of `mail`, every put checked;
// on failure *array is null and the status says why, so nothing counts as
// sent.
HRESULT EncodeOutbound(const OutboundMail& mail, platform::SafeArray* array);

// Component side. False unless `array` is 16 BSTR with bounds 0 to 15.
bool DecodeOutbound(SAFEARRAY* array, OutboundMail* mail);

// One mail a connector keeps after delivering it (connector/kept_mail.h):
// its identifier while it waited, and the second it was delivered.
struct KeptMail {
  std::u16string id;
  int64_t kept_at = 0;  // seconds since 1970
};

// The kept mail as a vector of BSTR from index 0, two elements a mail: its
// identifier, then the second it was delivered as decimal text.
HRESULT EncodeKept(const std::vector<KeptMail>& mail, platform::SafeArray* array);
// False unless `array` has that shape; *mail is then empty.
bool DecodeKept(SAFEARRAY* array, std::vector<KeptMail>* mail);

// One line of a set-up check (connector_check.h), its text in UTF-8.
struct CheckLine {
  std::string text;
  bool failed = false;
};

// The lines as the check interface hands them over: a vector of BSTR and a
// vector of VT_I4 (1 for a failed line), both from index 0. Every put is
// checked; on failure neither array is handed out.
HRESULT EncodeCheckLines(const std::vector<CheckLine>& lines, platform::SafeArray* texts,
                         platform::SafeArray* failed);
// False unless both arrays have that shape and the same length; *lines is
// then empty.
bool DecodeCheckLines(SAFEARRAY* texts, SAFEARRAY* failed, std::vector<CheckLine>* lines);

}  // namespace connector
