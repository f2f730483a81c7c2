// The codec: one table per array maps each element position to its member,
// and every reader and writer walks its table. File layout: the tables, the
// shape checks, then the conversions.
#include "connector/codec.h"

#include <climits>
#include <cstdint>
#include <string>

#include "platform/codepage.h"
#include "platform/text.h"

namespace connector {
namespace {

struct InboundField {
  Inbound position;
  std::u16string InboundMail::*member;
};
constexpr InboundField kInboundFields[] = {
    {Inbound::kFromLine, &InboundMail::from_line},
    {Inbound::kSubject, &InboundMail::subject},
    {Inbound::kRecipientNames, &InboundMail::recipient_names},
    {Inbound::kRecipientAddresses, &InboundMail::recipient_addresses},
    {Inbound::kAttachmentPaths, &InboundMail::attachment_paths},
    {Inbound::kAttachmentNames, &InboundMail::attachment_names},
    {Inbound::kBodyPath, &InboundMail::body_path},
    {Inbound::kPriority, &InboundMail::priority},
    {Inbound::kSendTime, &InboundMail::send_time},
    {Inbound::kLetterhead, &InboundMail::letterhead},
    {Inbound::kCoverSheet, &InboundMail::cover_sheet},
    {Inbound::kExtraText, &InboundMail::extra_text},
    {Inbound::kStatus, &InboundMail::status},
    {Inbound::kMessageId, &InboundMail::message_id},
    {Inbound::kSenderName, &InboundMail::sender_name},
};

struct OutboundField {
  Outbound position;
  std::u16string OutboundMail::*member;
};
constexpr OutboundField kOutboundFields[] = {
    {Outbound::kSubject, &OutboundMail::subject},
    {Outbound::kRecipients, &OutboundMail::recipients},
    {Outbound::kAttachmentPaths, &OutboundMail::attachment_paths},
    {Outbound::kAttachmentNames, &OutboundMail::attachment_names},
    {Outbound::kBody, &OutboundMail::body},
};

// One dimension of BSTR from index 0; *upper gets the upper bound.
bool IsBstrVector(SAFEARRAY* array, int32_t* upper) {
  VARTYPE type = VT_EMPTY;
  int32_t lower = -1;
  *upper = -1;
  return array && SafeArrayGetDim(array) == 1 && SUCCEEDED(SafeArrayGetVartype(array, &type)) &&
         type == VT_BSTR && SUCCEEDED(SafeArrayGetLBound(array, 1, &lower)) && lower == 0 &&
         SUCCEEDED(SafeArrayGetUBound(array, 1, upper));
}

std::u16string ElementText(SAFEARRAY* array, int32_t index) {
  platform::Bstr element;
  if (FAILED(SafeArrayGetElement(array, &index, element.Put()))) return std::u16string();
  return std::u16string(element.view());
}

// Puts `text` at `index`, checked: the string's allocation and the put.
HRESULT PutText(SAFEARRAY* array, int32_t index, const std::u16string& text) {
  platform::Bstr element = platform::Bstr::FromUtf16(text);
  if (!element.get()) return E_OUTOFMEMORY;
  return SafeArrayPutElement(array, &index, element.get());
}

// A vector of `size` BSTR, every one put (the unnamed positions empty);
// on any failure *out stays null and the status says why.
template <class Mail, class Field, size_t N>
HRESULT Encode(const Mail& mail, const Field (&fields)[N], int32_t size, platform::SafeArray* out) {
  out->Reset();
  platform::SafeArray array(SafeArrayCreateVector(VT_BSTR, 0, static_cast<uint32_t>(size)));
  if (!array) return E_OUTOFMEMORY;
  std::u16string texts[kInboundSize > kOutboundSize ? kInboundSize : kOutboundSize];
  for (const Field& field : fields) texts[Index(field.position)] = mail.*field.member;
  for (int32_t i = 0; i < size; ++i) {
    const HRESULT hr = PutText(array.get(), i, texts[i]);
    if (FAILED(hr)) return hr;
  }
  *out = std::move(array);
  return S_OK;
}

}  // namespace

std::u16string StatusText(int32_t code) {
  const std::string digits = std::to_string(code);
  return std::u16string(digits.begin(), digits.end());
}

int32_t StatusCode(std::u16string_view text) { return platform::ReadInt(text); }

HRESULT EncodeInbound(const InboundMail& mail, platform::SafeArray* array) {
  return Encode(mail, kInboundFields, kInboundSize, array);
}

HRESULT EncodeOutbound(const OutboundMail& mail, platform::SafeArray* array) {
  return Encode(mail, kOutboundFields, kOutboundSize, array);
}

bool DecodeInbound(SAFEARRAY* array, InboundMail* mail) {
  *mail = InboundMail();
  mail->status.clear();
  int32_t upper = -1;
  if (!IsBstrVector(array, &upper) || upper < kInboundRequiredUpper) return false;
  for (const InboundField& field : kInboundFields) {
    if (Index(field.position) <= upper) {
      mail->*field.member = ElementText(array, Index(field.position));
    }
  }
  mail->has_sender_name = upper >= Index(Inbound::kSenderName);
  return true;
}

bool DecodeOutbound(SAFEARRAY* array, OutboundMail* mail) {
  *mail = OutboundMail();
  int32_t upper = -1;
  if (!IsBstrVector(array, &upper) || upper != kOutboundSize - 1) return false;
  for (const OutboundField& field : kOutboundFields) {
    mail->*field.member = ElementText(array, Index(field.position));
  }
  return true;
}

HRESULT EncodeKept(const std::vector<KeptMail>& mail, platform::SafeArray* array) {
  array->Reset();
  platform::SafeArray made(
      SafeArrayCreateVector(VT_BSTR, 0, static_cast<uint32_t>(mail.size() * 2)));
  if (!made) return E_OUTOFMEMORY;
  int32_t index = 0;
  for (const KeptMail& m : mail) {
    const std::string seconds = std::to_string(m.kept_at);
    HRESULT hr = PutText(made.get(), index++, m.id);
    if (SUCCEEDED(hr))
      hr = PutText(made.get(), index++, std::u16string(seconds.begin(), seconds.end()));
    if (FAILED(hr)) return hr;
  }
  *array = std::move(made);
  return S_OK;
}

bool DecodeKept(SAFEARRAY* array, std::vector<KeptMail>* mail) {
  mail->clear();
  int32_t upper = -1;
  // An empty list has no elements at all: its upper bound is -1.
  if (!IsBstrVector(array, &upper) || (upper + 1) % 2 != 0) return false;
  for (int32_t i = 0; i + 1 <= upper; i += 2) {
    KeptMail m;
    m.id = ElementText(array, i);
    const std::u16string seconds = ElementText(array, i + 1);
    if (seconds.empty()) return mail->clear(), false;
    for (char16_t c : seconds) {
      if (c < u'0' || c > u'9' || m.kept_at > (INT64_MAX - 9) / 10) return mail->clear(), false;
      m.kept_at = m.kept_at * 10 + (c - u'0');
    }
    mail->push_back(std::move(m));
  }
  return true;
}

HRESULT EncodeCheckLines(const std::vector<CheckLine>& lines, platform::SafeArray* texts,
                         platform::SafeArray* failed) {
  texts->Reset();
  failed->Reset();
  const uint32_t count = static_cast<uint32_t>(lines.size());
  platform::SafeArray made_texts(SafeArrayCreateVector(VT_BSTR, 0, count));
  platform::SafeArray made_failed(SafeArrayCreateVector(VT_I4, 0, count));
  if (!made_texts || !made_failed) return E_OUTOFMEMORY;
  for (int32_t i = 0; i < static_cast<int32_t>(count); ++i) {
    const int32_t flag = lines[i].failed ? 1 : 0;
    HRESULT hr = PutText(made_texts.get(), i, platform::Utf8ToWide(lines[i].text));
    if (SUCCEEDED(hr)) hr = SafeArrayPutElement(made_failed.get(), &i, &flag);
    if (FAILED(hr)) return hr;
  }
  *texts = std::move(made_texts);
  *failed = std::move(made_failed);
  return S_OK;
}

bool DecodeCheckLines(SAFEARRAY* texts, SAFEARRAY* failed, std::vector<CheckLine>* lines) {
  lines->clear();
  int32_t upper = -1, flags_upper = -1, flags_lower = -1;
  VARTYPE type = VT_EMPTY;
  if (!IsBstrVector(texts, &upper) || !failed || SafeArrayGetDim(failed) != 1 ||
      FAILED(SafeArrayGetVartype(failed, &type)) || type != VT_I4 ||
      FAILED(SafeArrayGetLBound(failed, 1, &flags_lower)) || flags_lower != 0 ||
      FAILED(SafeArrayGetUBound(failed, 1, &flags_upper)) || flags_upper != upper) {
    return false;
  }
  for (int32_t i = 0; i <= upper; ++i) {
    int32_t flag = 0;
    if (FAILED(SafeArrayGetElement(failed, &i, &flag))) return lines->clear(), false;
    lines->push_back({platform::WideToUtf8(ElementText(texts, i)), flag != 0});
  }
  return true;
}

}  // namespace connector
