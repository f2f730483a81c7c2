// The codec between the connector's arrays and InboundMail / OutboundMail:
// which arrays it refuses, where each member lands, the texts it passes
// through whole, and that a failed allocation or put hands out no array.
#include "connector/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codepage.h"

namespace connector {
namespace {

using platform::SafeArray;

std::u16string ElementAt(SAFEARRAY* array, int32_t index) {
  platform::Bstr element;
  EXPECT_TRUE(SUCCEEDED(SafeArrayGetElement(array, &index, element.Put())));
  return std::u16string(element.view());
}

// A vector of `count` BSTR from `lower`, element i holding "e<i>".
SafeArray Numbered(int32_t lower, int32_t count) {
  std::vector<std::u16string> items;
  for (int32_t i = 0; i < count; ++i)
    items.push_back(platform::AnsiToWide("e" + std::to_string(i)));
  return platform::MakeBstrVector(items, lower);
}

TEST(CodecTest, InboundShapesRefused) {
  const SAFEARRAYBOUND two_dims[] = {{17, 0}, {1, 0}};
  const struct {
    const char* name;
    SafeArray array;
  } kCases[] = {
      {"null", SafeArray()},
      {"lower bound 1", Numbered(1, 17)},
      {"two dimensions", SafeArray(SafeArrayCreate(VT_BSTR, 2, two_dims))},
      {"integers", SafeArray(SafeArrayCreateVector(VT_I4, 0, 17))},
      {"stops before the identifier", Numbered(0, kInboundRequiredUpper)},
      {"empty", Numbered(0, 0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InboundMail mail;
    mail.subject = u"left over";
    EXPECT_FALSE(DecodeInbound(c.array.get(), &mail));
    EXPECT_EQ(mail.subject, u"");
    EXPECT_EQ(mail.status, u"");
  }
}

TEST(CodecTest, InboundElementsLandInTheirMembers) {
  SafeArray array = Numbered(0, 20);  // longer than the contract: the rest is ignored
  InboundMail mail;
  ASSERT_TRUE(DecodeInbound(array.get(), &mail));
  const struct {
    const char* name;
    const std::u16string& got;
    const char16_t* want;
  } kCases[] = {
      {"from line", mail.from_line, u"e0"},
      {"subject", mail.subject, u"e1"},
      {"recipient names", mail.recipient_names, u"e2"},
      {"recipient addresses", mail.recipient_addresses, u"e3"},
      {"attachment paths", mail.attachment_paths, u"e4"},
      {"attachment names", mail.attachment_names, u"e5"},
      {"body path", mail.body_path, u"e6"},
      {"priority", mail.priority, u"e8"},
      {"send time", mail.send_time, u"e9"},
      {"letterhead", mail.letterhead, u"e10"},
      {"cover sheet", mail.cover_sheet, u"e11"},
      {"extra text", mail.extra_text, u"e12"},
      {"status", mail.status, u"e14"},
      {"message id", mail.message_id, u"e15"},
      {"sender name", mail.sender_name, u"e16"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_TRUE(mail.has_sender_name);
}

TEST(CodecTest, InboundUpToTheIdentifierHasNoSenderName) {
  SafeArray array = Numbered(0, kInboundRequiredUpper + 1);
  InboundMail mail;
  ASSERT_TRUE(DecodeInbound(array.get(), &mail));
  EXPECT_EQ(mail.message_id, u"e15");
  EXPECT_EQ(mail.sender_name, u"");
  EXPECT_FALSE(mail.has_sender_name);
}

TEST(CodecTest, InboundNullElementsReadEmpty) {
  SafeArray array(SafeArrayCreateVector(VT_BSTR, 0, kInboundSize));
  InboundMail mail;
  ASSERT_TRUE(DecodeInbound(array.get(), &mail));
  EXPECT_EQ(mail.status, u"");
  EXPECT_EQ(mail.message_id, u"");
  EXPECT_EQ(StatusCode(mail.status), 0);
}

// Paths cross as code-page bytes widened unit by unit, and an identifier with
// a null unit inside must go back to the connector whole.
TEST(CodecTest, InboundRoundTripKeepsEveryUnit) {
  InboundMail sent;
  sent.from_line = u"Ren\u00e9e <renee@example.com>";
  sent.body_path = platform::AnsiToWide("C:\\mail\\caf\xe9\x81.htm");
  sent.message_id = std::u16string(u"id\0tail", 7);
  sent.status = StatusText(Status::kMail);
  sent.sender_name = u"\u20ac uro";
  SafeArray array;
  ASSERT_EQ(EncodeInbound(sent, &array), S_OK);
  ASSERT_TRUE(array);
  int32_t upper = -1;
  ASSERT_EQ(SafeArrayGetUBound(array.get(), 1, &upper), S_OK);
  EXPECT_EQ(upper, kInboundSize - 1);
  EXPECT_EQ(ElementAt(array.get(), 7), u"");  // unnamed positions are sent empty

  InboundMail got;
  ASSERT_TRUE(DecodeInbound(array.get(), &got));
  EXPECT_EQ(got.from_line, sent.from_line);
  EXPECT_EQ(platform::WideToAnsi(got.body_path), "C:\\mail\\caf\xe9\x81.htm");
  EXPECT_EQ(got.message_id, sent.message_id);
  EXPECT_EQ(platform::WideToAnsi(got.message_id), "id");
  EXPECT_EQ(platform::WideToAnsi(got.sender_name), "\x80 uro");
  EXPECT_EQ(StatusCode(got.status), static_cast<int32_t>(Status::kMail));
}

TEST(CodecTest, StatusTexts) {
  const struct {
    std::u16string text;
    int32_t code;
  } kCases[] = {
      {u"0", 0},
      {u"10", 10},
      {u"-5", -5},
      {u" 3x", 3},
      {u"", 0},
      {u"x3", 0},
      {u"99999999999", INT32_MAX},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(platform::WideToAnsi(c.text));
    EXPECT_EQ(StatusCode(c.text), c.code);
  }
  for (int32_t code : {-5, 0, 3, 10, 14}) EXPECT_EQ(StatusCode(StatusText(code)), code);
}

TEST(CodecTest, OutboundRoundTrip) {
  OutboundMail sent;
  sent.subject = u"Subject";
  sent.recipients = u"a@example.com,b@example.com";
  sent.attachment_paths = u"/spool/1.tif,/spool/2.tif";
  sent.attachment_names = u"1.tif,2.tif";
  sent.body = u"line<br>";
  SafeArray array;
  ASSERT_EQ(EncodeOutbound(sent, &array), S_OK);
  for (int32_t i : {0, 2, 7, 15}) EXPECT_EQ(ElementAt(array.get(), i), u"") << "element " << i;
  EXPECT_EQ(ElementAt(array.get(), 1), u"Subject");
  EXPECT_EQ(ElementAt(array.get(), 6), u"line<br>");

  OutboundMail got;
  ASSERT_TRUE(DecodeOutbound(array.get(), &got));
  EXPECT_EQ(got.subject, sent.subject);
  EXPECT_EQ(got.recipients, sent.recipients);
  EXPECT_EQ(got.attachment_paths, sent.attachment_paths);
  EXPECT_EQ(got.attachment_names, sent.attachment_names);
  EXPECT_EQ(got.body, sent.body);
}

TEST(CodecTest, KeptMailRoundTripAndShapes) {
  const std::vector<KeptMail> kept = {{u"1767261600.M1P2.host", 1797490899}, {u"x", 0}};
  SafeArray array;
  ASSERT_EQ(EncodeKept(kept, &array), S_OK);
  std::vector<KeptMail> got;
  ASSERT_TRUE(DecodeKept(array.get(), &got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].id, u"x");
  EXPECT_EQ(got[0].kept_at, 1797490899);
  ASSERT_EQ(EncodeKept({}, &array), S_OK);
  EXPECT_TRUE(DecodeKept(array.get(), &got));
  EXPECT_TRUE(got.empty());

  // An odd count, a time that is no number, and no array at all.
  for (const std::vector<std::u16string>& texts :
       {std::vector<std::u16string>{u"a"}, {u"a", u"12x"}, {u"a", u""}}) {
    got = {{u"left", 1}};
    EXPECT_FALSE(DecodeKept(platform::MakeBstrVector(texts).get(), &got));
    EXPECT_TRUE(got.empty());
  }
  EXPECT_FALSE(DecodeKept(nullptr, &got));
}

TEST(CodecTest, CheckLinesRoundTripAndShapes) {
  const std::vector<CheckLine> lines = {{"folder Inbox /srv/in: ok", false},
                                        {"imap inbox imaps://h/Échecs: cannot connect", true}};
  SafeArray texts, failed;
  ASSERT_EQ(EncodeCheckLines(lines, &texts, &failed), S_OK);
  std::vector<CheckLine> got;
  ASSERT_TRUE(DecodeCheckLines(texts.get(), failed.get(), &got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text, lines[1].text);
  EXPECT_FALSE(got[0].failed);
  EXPECT_TRUE(got[1].failed);
  ASSERT_EQ(EncodeCheckLines({}, &texts, &failed), S_OK);
  EXPECT_TRUE(DecodeCheckLines(texts.get(), failed.get(), &got));
  EXPECT_TRUE(got.empty());

  // Flags that are not VT_I4, one flag too few, and no flags at all.
  const SafeArray one_line = platform::MakeBstrVector({u"a: ok"});
  const SafeArray text_flags = platform::MakeBstrVector({u"0"});
  const SafeArray no_flags(SafeArrayCreateVector(VT_I4, 0, 0));
  for (SAFEARRAY* flags : {text_flags.get(), no_flags.get(), static_cast<SAFEARRAY*>(nullptr)}) {
    got = {{"left", true}};
    EXPECT_FALSE(DecodeCheckLines(one_line.get(), flags, &got));
    EXPECT_TRUE(got.empty());
  }
}

TEST(CodecTest, OutboundShapesRefused) {
  const SAFEARRAYBOUND two_dims[] = {{16, 0}, {1, 0}};
  const struct {
    const char* name;
    SafeArray array;
  } kCases[] = {
      {"null", SafeArray()},
      {"15 elements", Numbered(0, 15)},
      {"17 elements", Numbered(0, 17)},
      {"lower bound 1", Numbered(1, 16)},
      {"two dimensions", SafeArray(SafeArrayCreate(VT_BSTR, 2, two_dims))},
      {"integers", SafeArray(SafeArrayCreateVector(VT_I4, 0, 16))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OutboundMail mail;
    mail.body = u"left over";
    EXPECT_FALSE(DecodeOutbound(c.array.get(), &mail));
    EXPECT_EQ(mail.body, u"");
  }
}

// Counts down the puts and the string allocations the codec makes and fails
// the one the test names.
int g_calls_left = 0;
HRESULT FailingPut(SAFEARRAY* array, const int32_t* indices, const void* value) {
  if (g_calls_left-- == 0) return E_OUTOFMEMORY;
  return platform::RealOleCalls().put_element(array, indices, value);
}
BSTR FailingAlloc(const OLECHAR* text, uint32_t length) {
  if (g_calls_left-- == 0) return nullptr;
  return platform::RealOleCalls().alloc_string(text, length);
}
SAFEARRAY* FailingCreate(VARTYPE, unsigned, const SAFEARRAYBOUND*) { return nullptr; }

TEST(CodecTest, EveryPutIsChecked) {
  OutboundMail outbound;
  outbound.body = u"body";
  InboundMail inbound;
  inbound.message_id = u"id";
  const struct {
    const char* name;
    void (*install)(platform::OleCallTable*);
  } kFaults[] = {
      {"put", [](platform::OleCallTable* t) { t->put_element = FailingPut; }},
      {"string", [](platform::OleCallTable* t) { t->alloc_string = FailingAlloc; }},
  };
  for (const auto& fault : kFaults) {
    // Fail the first call, one in the middle, and the last of the outbound
    // array's 16 puts, and likewise for the inbound array's 17.
    for (int nth : {0, 6, kOutboundSize - 1}) {
      SCOPED_TRACE(std::string(fault.name) + " " + std::to_string(nth) + " fails, outbound");
      platform::ScopedOleCalls restore;
      fault.install(&platform::OleCalls());
      g_calls_left = nth;
      SafeArray array(SafeArrayCreateVector(VT_BSTR, 0, 1));
      EXPECT_TRUE(FAILED(EncodeOutbound(outbound, &array)));
      EXPECT_FALSE(array);
    }
    for (int nth : {0, 14, kInboundSize - 1}) {
      SCOPED_TRACE(std::string(fault.name) + " " + std::to_string(nth) + " fails, inbound");
      platform::ScopedOleCalls restore;
      fault.install(&platform::OleCalls());
      g_calls_left = nth;
      SafeArray array;
      EXPECT_TRUE(FAILED(EncodeInbound(inbound, &array)));
      EXPECT_FALSE(array);
    }
  }
  platform::ScopedOleCalls restore;
  platform::OleCalls().create = FailingCreate;
  SafeArray array;
  EXPECT_EQ(EncodeOutbound(outbound, &array), E_OUTOFMEMORY);
  EXPECT_FALSE(array);
}

}  // namespace
}  // namespace connector
