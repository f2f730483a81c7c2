// Building mail and reading it back with GMime, and reading the texts of
// received mail whatever character set they claim.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "components/mailbox/mime/mime_build.h"
#include "components/mailbox/mime/mime_read.h"
#include "components/mailbox/mime/received.h"
#include "components/mailbox/mime/tnef.h"
#include "platform/codepage.h"
#include "tests/support/temp_dir.h"

namespace mailbox {
namespace {

OutgoingMail Sample() {
  OutgoingMail mail;
  mail.from_name = "Fax Gateway";
  mail.from_address = "fax@example.com";
  mail.to = {"5551234@fax.example.com", "jane@example.org"};
  mail.subject = "Lieferung für Müller – Größe XL, dringend";
  mail.lines = {"Zeile eins", "", "x < y & z", "Grüße " + std::string(300, 'w')};
  mail.files = {{"Prüfbericht März.pdf", std::string("%PDF-1.4\0\xff\x80 binary", 17)},
                {"notes.txt", "plain\nnotes\n"},
                {"forwarded.eml", "From: a@b\n\nhi\n"}};
  return mail;
}

TEST(MailboxMime, BuiltMailReadsBackTheSame) {
  for (LineEnds ends : {LineEnds::kUnix, LineEnds::kCrLf}) {
    SCOPED_TRACE(ends == LineEnds::kUnix ? "LF" : "CR LF");
    const OutgoingMail sent = Sample();
    const std::string bytes = BuildMail(sent, ends);

    // Headers stay 7-bit: the subject travels as encoded words and the
    // file name with RFC 2231 or encoded words.
    const std::string head =
        bytes.substr(0, bytes.find(ends == LineEnds::kCrLf ? "\r\n\r\n" : "\n\n"));
    for (unsigned char c : head) ASSERT_LT(c, 0x80) << head;
    for (unsigned char c : bytes) ASSERT_LT(c, 0x80) << "every part is encoded for 7-bit transport";
    size_t bare = 0, crlf = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n') ++(i > 0 && bytes[i - 1] == '\r' ? crlf : bare);
    }
    EXPECT_EQ(ends == LineEnds::kCrLf ? bare : crlf, 0u) << "one kind of line end throughout";

    ReceivedMail got;
    ASSERT_EQ(ParseMail(bytes, &got), ParseResult::kOk);
    EXPECT_EQ(got.from.name, "Fax Gateway");
    EXPECT_EQ(got.from.address, "fax@example.com");
    EXPECT_EQ(got.subject, sent.subject);
    ASSERT_EQ(got.recipients.size(), 2u);
    EXPECT_EQ(got.recipients[0].address, "5551234@fax.example.com");
    EXPECT_EQ(got.recipients[1].address, "jane@example.org");
    ASSERT_TRUE(got.has_text);
    std::string text = got.text;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    EXPECT_EQ(text, "Zeile eins\n\nx < y & z\nGrüße " + std::string(300, 'w') + "\n");
    ASSERT_TRUE(got.has_html);
    EXPECT_NE(got.html.find("x &lt; y &amp; z<br>"), std::string::npos) << got.html;
    ASSERT_EQ(got.files.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(sent.files[i].name);
      EXPECT_EQ(got.files[i].name, sent.files[i].name);
      std::string data = got.files[i].data;
      if (got.files[i].mime_type == "text/plain") {
        data.erase(std::remove(data.begin(), data.end(), '\r'), data.end());
      }
      EXPECT_EQ(data, sent.files[i].data);
    }
    EXPECT_EQ(got.files[0].mime_type, "application/pdf");
    EXPECT_EQ(got.files[1].mime_type, "text/plain");
    EXPECT_EQ(got.files[2].mime_type, "application/octet-stream");
  }
}

// A long display name with an encoded word is folded when built; the reader
// must give back one blank where the fold was, not a line break and a tab.
TEST(MailboxMime, FoldedSenderNameReadsBackWithSingleBlanks) {
  OutgoingMail sent = Sample();
  sent.from_name = "Fax Gateway of the Sales Office öst building two, third floor, room eleven";
  const std::string bytes = BuildMail(sent, LineEnds::kUnix);
  ASSERT_NE(bytes.find("\n\t"), std::string::npos) << "the From line is folded";
  ReceivedMail got;
  ASSERT_EQ(ParseMail(bytes, &got), ParseResult::kOk);
  EXPECT_EQ(got.from.name, sent.from_name);
}

// Subjects as senders write them: adjacent encoded words (the first one
// padded), a character split between two words, words beside plain text.
TEST(MailboxMime, AdjacentEncodedWordsDecodeWhole) {
  const struct {
    const char* raw;
    const char* want;
  } rows[] = {
      {"=?UTF-8?B?w7zDvA==?= =?UTF-8?B?w7zDvMO8?=", "\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc"},
      {"=?UTF-8?B?w7zD?=\n =?UTF-8?B?vA==?= end", "\xc3\xbc\xc3\xbc end"},
      {"Re: =?ISO-8859-1?Q?Gr=FC=DFe_aus?= Bonn",
       "Re: Gr\xc3\xbc\xc3\x9f"
       "e aus Bonn"},
      {"plain text only", "plain text only"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw);
    const std::string bytes =
        std::string("From: a@example.com\nTo: b@example.com\nSubject: ") + row.raw + "\n\nbody\n";
    ReceivedMail got;
    ASSERT_EQ(ParseMail(bytes, &got), ParseResult::kOk);
    EXPECT_EQ(got.subject, row.want);
  }
  ReceivedMail got;
  ASSERT_EQ(ParseMail("From: =?UTF-8?B?w7zDvA==?=\n =?UTF-8?B?w7w=?= <a@example.com>\n"
                      "To: b@example.com\n\nbody\n",
                      &got),
            ParseResult::kOk);
  EXPECT_EQ(got.from.name, "\xc3\xbc\xc3\xbc\xc3\xbc");
}

TEST(MailboxMime, SenderSetting) {
  std::string name, address;
  EXPECT_TRUE(ParseSenderSetting("fax@example.com", &name, &address));
  EXPECT_EQ(name, "");
  EXPECT_EQ(address, "fax@example.com");
  EXPECT_TRUE(ParseSenderSetting(" Fax Gateway <fax@example.com> ", &name, &address));
  EXPECT_EQ(name, "Fax Gateway");
  EXPECT_EQ(address, "fax@example.com");
  for (const char* bad : {"", "fax", "a@b, c@d", "Team: a@b;", "<>"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseSenderSetting(bad, &name, &address));
  }
}

TEST(MailboxMime, BodyTextsComeOutAsUtf8WhateverTheyDeclare) {
  struct Row {
    const char* name;
    std::string content_type, body, want;
  };
  const std::vector<Row> rows = {
      {"declared Latin-1", "text/plain; charset=iso-8859-1",
       "Gr\xFC\xDF"
       "e",
       "Grüße"},
      {"declared Latin-9", "text/plain; charset=ISO-8859-15", "\xA4 5", "€ 5"},
      {"declared UTF-8", "text/plain; charset=utf-8", "Grüße", "Grüße"},
      {"undeclared UTF-8", "text/plain", "Grüße", "Grüße"},
      {"undeclared Windows-1252", "text/plain", "\x93quoted\x94 \x80", "“quoted” €"},
      {"UTF-8 labelled us-ascii", "text/plain; charset=us-ascii", "Grüße", "Grüße"},
      {"unknown charset", "text/plain; charset=x-no-such",
       "Gr\xFC\xDF"
       "e",
       "Grüße"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ReceivedMail got;
    ASSERT_EQ(ParseMail("To: a@b\nContent-Type: " + r.content_type +
                            "\nContent-Transfer-Encoding: 8bit\n\n" + r.body,
                        &got),
              ParseResult::kOk);
    EXPECT_EQ(got.text, r.want);
  }
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A body read from the mail's file stays there: it comes a piece at a time,
// and the pieces joined are the text a mail read from memory gives, whatever
// character set had to be chosen and wherever a character fell across the
// cut between two pieces. Its lines end in CR LF unless it came in base64.
TEST(MailboxMime, BodyReadFromTheFileComesInPiecesAndReadsTheSame) {
  struct Row {
    const char* name;
    std::string headers, unit, want_unit;
    bool html = false;
  };
  const std::vector<Row> rows = {
      {"undeclared UTF-8", "Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\n",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC\n",
       "Grüße €\r\n"},
      {"declared Latin-1, quoted-printable",
       "Content-Type: text/plain; charset=iso-8859-1\n"
       "Content-Transfer-Encoding: quoted-printable\n",
       "Gr=FC=DFe & <b>\n", "Grüße & <b>\r\n"},
      {"undeclared Windows-1252", "Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\n",
       "\x93quoted\x94 \x80\n", "“quoted” €\r\n"},
      {"UTF-8 that is not, declared UTF-8",
       "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n",
       "ok \xC3\xBC bad \x81\n", "ok ü bad \xEF\xBF\xBD\r\n"},
      {"ISO-2022-JP, a character set with shift states",
       "Content-Type: text/plain; charset=ISO-2022-JP\nContent-Transfer-Encoding: 7bit\n",
       "\x1B$B$3$s$K$A$O\x1B(B ok\n", "こんにちは ok\r\n"},
      {"HTML in base64",
       "Content-Type: text/html; charset=utf-8\n"
       "Content-Transfer-Encoding: base64\n",
       "PHA+R3LDvMOfZTwvcD4K\n", "<p>Grüße</p>\n", true},
  };
  testing_support::TempDir dir("mime-body");
  ASSERT_FALSE(dir.path().empty());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t times = 300000 / r.unit.size() + 1;  // several pieces of the file
    const std::string bytes =
        "From: a@b\nTo: c@d\nMIME-Version: 1.0\n" + r.headers + "\n" + Repeat(r.unit, times);
    const std::string want = Repeat(r.want_unit, times);
    ReceivedMail held;
    ASSERT_EQ(ParseMail(bytes, &held), ParseResult::kOk);
    EXPECT_TRUE(r.html ? held.html == want : held.text == want);

    {
      std::ofstream out(dir / "mail", std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    const platform::File file = platform::File::Open(dir / "mail", platform::File::Mode::kRead,
                                                     platform::File::Share::kShared);
    ReceivedMail kept;
    ASSERT_EQ(ParseMailFile(file, MailLimits(), &kept), ParseResult::kOk);
    EXPECT_TRUE(kept.html.empty() && kept.text.empty()) << "a body read from its file stays there";
    EXPECT_EQ(r.html ? kept.has_html : kept.has_text, true);
    std::string joined;
    size_t pieces = 0, largest = 0;
    ASSERT_TRUE(ReadBody(kept, r.html ? Body::kHtml : Body::kText, [&](std::string_view piece) {
      ++pieces;
      largest = std::max(largest, piece.size());
      joined.append(piece);
      return true;
    }));
    EXPECT_GT(pieces, 2u);
    EXPECT_LE(largest, size_t{256} << 10);
    EXPECT_TRUE(joined == want) << "got " << joined.size() << " bytes, want " << want.size();
  }
}

// One mail as a Maildir keeps it (LF) and as an IMAP server hands it over
// (CR LF), read from memory and from its file: every way gives the same
// files, text with CR LF, and what came in base64 byte for byte.
TEST(MailboxMime, SameMailGivesTheSameFilesFromEveryStore) {
  const std::string lf =
      "From: a@b\nTo: c@d\nSubject: files\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=cut\n\n"
      "--cut\nContent-Type: text/plain; charset=utf-8\n\nline one\nline two\n"
      "--cut\nContent-Type: text/plain\nContent-Disposition: attachment; filename=notes.txt\n\n"
      "first note\n\nsecond note\n"
      "--cut\nContent-Type: text/csv\nContent-Transfer-Encoding: quoted-printable\n"
      "Content-Disposition: attachment; filename=prices.csv\n\n"
      "widget;12=2C50\nlong line that is =\nsoftly broken;1\n"
      "--cut\nContent-Type: text/html\nContent-Disposition: attachment; filename=page.html\n\n"
      "<p>\nan attached page\n</p>\n"
      "--cut\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n"
      "Content-Disposition: attachment; filename=as-sent.txt\n\n"
      "dW5peAp0ZXh0Cg==\n"
      "--cut\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n"
      "Content-Disposition: attachment; filename=scan.pdf\n\n"
      "JVBERgoNCg==\n"
      "--cut\nContent-Type: message/rfc822\n\n"
      "From: x@y\nSubject: Original order\n\nforwarded\ntext\n"
      "--cut--\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  testing_support::TempDir dir("mime-line-ends");
  ASSERT_FALSE(dir.path().empty());
  struct Got {
    std::string text;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
  };
  auto read = [&](const std::string& bytes, bool from_file, Got* got) {
    ReceivedMail mail;
    platform::File file;
    if (from_file) {
      {
        std::ofstream out(dir / "mail", std::ios::binary | std::ios::trunc);
        out << bytes;
      }
      file = platform::File::Open(dir / "mail", platform::File::Mode::kRead,
                                  platform::File::Share::kShared);
      ASSERT_EQ(ParseMailFile(file, MailLimits(), &mail), ParseResult::kOk);
    } else {
      ASSERT_EQ(ParseMail(bytes, &mail), ParseResult::kOk);
    }
    ASSERT_TRUE(ReadBody(mail, Body::kText, [&](std::string_view piece) {
      got->text.append(piece);
      return true;
    }));
    for (const ReceivedFile& f : mail.files) {
      platform::File out = platform::File::Open(dir / "out", platform::File::Mode::kCreateEmpty,
                                                platform::File::Share::kShared);
      ASSERT_GE(WriteFileContent(f, &out), 0);
      ASSERT_TRUE(out.Close());
      std::ifstream in(dir / "out", std::ios::binary);
      got->files.emplace_back(f.name, std::string(std::istreambuf_iterator<char>(in), {}));
    }
  };
  Got want;
  // The line end before a boundary belongs to the boundary.
  want.text = "line one\r\nline two";
  want.files = {{"notes.txt", "first note\r\n\r\nsecond note"},
                {"prices.csv", "widget;12,50\r\nlong line that is softly broken;1"},
                {"page.html", "<p>\r\nan attached page\r\n</p>"},
                {"as-sent.txt", "unix\ntext\n"},
                {"scan.pdf", "%PDF\n\r\n"},
                {"", ""}};  // the forwarded mail, checked below
  for (const auto& [form, bytes] : {std::pair("LF", lf), std::pair("CR LF", crlf)}) {
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(std::string(form) + (from_file ? ", from the file" : ", from memory"));
      Got got;
      read(bytes, from_file, &got);
      if (HasFailure()) return;
      EXPECT_EQ(got.text, want.text);
      ASSERT_EQ(got.files.size(), want.files.size());
      for (size_t i = 0; i + 1 < want.files.size(); ++i) {
        EXPECT_EQ(got.files[i].first, want.files[i].first);
        EXPECT_EQ(got.files[i].second, want.files[i].second) << got.files[i].first;
      }
      const std::string& forwarded = got.files.back().second;
      EXPECT_NE(forwarded.find("Subject: Original order\r\n"), std::string::npos) << forwarded;
      EXPECT_NE(forwarded.find("\r\n\r\nforwarded\r\ntext"), std::string::npos) << forwarded;
      for (size_t at = forwarded.find('\n'); at != std::string::npos;
           at = forwarded.find('\n', at + 1)) {
        ASSERT_TRUE(at > 0 && forwarded[at - 1] == '\r') << "a bare LF at " << at;
      }
    }
  }
}

// RFC 2045 (5.2): a Content-Type that names no usable type is text/plain,
// so the part is the body, not a nameless attachment.
TEST(MailboxMime, UnusableContentTypeIsTextPlain) {
  const std::vector<std::string> unusable = {
      "text", "text; charset=utf-8", "text/", "/plain", "", "garbage", "multipart"};
  for (const std::string& type : unusable) {
    SCOPED_TRACE("Content-Type: " + type);
    ReceivedMail got;
    ASSERT_EQ(ParseMail("From: a@b\nTo: c@d\nMIME-Version: 1.0\nContent-Type: " + type +
                            "\n\nplease fax\n",
                        &got),
              ParseResult::kOk);
    EXPECT_TRUE(got.has_text);
    EXPECT_EQ(got.text, "please fax\r\n");
    EXPECT_TRUE(got.files.empty());
  }
  // In a multipart too; a usable type stays what it says.
  ReceivedMail got;
  ASSERT_EQ(ParseMail("From: a@b\nTo: c@d\nMIME-Version: 1.0\n"
                      "Content-Type: multipart/mixed; boundary=cut\n\n"
                      "--cut\nContent-Type: text\n\nthe body\n"
                      "--cut\nContent-Type: application/octet-stream\n\n\x01\x02\n"
                      "--cut--\n",
                      &got),
            ParseResult::kOk);
  EXPECT_EQ(got.text, "the body");
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0].mime_type, "application/octet-stream");
}

TEST(MailboxMime, WhatIsNotAMail) {
  ReceivedMail got;
  EXPECT_EQ(ParseMail("", &got), ParseResult::kNotAMail);
  EXPECT_EQ(ParseMail(std::string("\0\x01\x02 junk\n", 9), &got), ParseResult::kNotAMail);
  EXPECT_EQ(ParseMail("EHLO relay.example.net\r\nMAIL FROM:<a@b>\r\n", &got),
            ParseResult::kNotAMail);
  EXPECT_EQ(ParseMail("\n\nFrom: a@b\n", &got), ParseResult::kNotAMail);
  EXPECT_EQ(ParseMail("From: a@b\nSubject: none\n\nhi\n", &got), ParseResult::kNoRecipient);
  EXPECT_EQ(ParseMail("From: a@b\nBcc: c@d\n\nhi\n", &got), ParseResult::kNoRecipient);
  EXPECT_EQ(ParseMail("From: a@b\nCc: c@d\n\nhi\n", &got), ParseResult::kOk);
}

// ---- mail as clients send it -----------------------------------------------
// The fixtures of tests/mailbox/mail (made by make-fixtures.sh): S/MIME
// signed and encrypted with a test CA of their own, a meeting invite, HTML
// with an embedded logo, Outlook's winmail.dat.

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(MAIL_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Key(const std::string& name) { return std::string(MAIL_FIXTURES) + "/keys/" + name; }

// A mail from Outlook that carries `tnef` as winmail.dat, after `before`
// (the text Outlook puts beside it, or nothing).
std::string TnefMail(const std::string& tnef, const std::string& before = "") {
  const std::unique_ptr<char, decltype(&g_free)> encoded(
      g_base64_encode(reinterpret_cast<const guchar*>(tnef.data()), tnef.size()), g_free);
  std::string wrapped;
  for (const char* p = encoded.get(); *p; p += std::min<size_t>(76, strlen(p))) {
    wrapped.append(p, std::min<size_t>(76, strlen(p)));
    wrapped += '\n';
  }
  return "From: Pat <pat@example.org>\nTo: 5551234@fax.example.com\nSubject: rich text\n"
         "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=cut\n\n" +
         before +
         "--cut\nContent-Type: application/ms-tnef; name=\"winmail.dat\"\n"
         "Content-Disposition: attachment; filename=\"winmail.dat\"\n"
         "Content-Transfer-Encoding: base64\n\n" +
         wrapped + "--cut--\n";
}

class MailboxMimeClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The gateway's key as an operator leaves it: a secret file of 0600.
    std::ofstream(dir_ / "gateway.key", std::ios::binary) << ReadKey("gateway.key");
    ASSERT_EQ(chmod((dir_ / "gateway.key").c_str(), 0600), 0);
    std::ofstream(dir_ / "open.key", std::ios::binary) << ReadKey("gateway.key");
    ASSERT_EQ(chmod((dir_ / "open.key").c_str(), 0644), 0);
    std::ofstream(dir_ / "other.key", std::ios::binary) << ReadKey("other.key");
    ASSERT_EQ(chmod((dir_ / "other.key").c_str(), 0600), 0);
  }
  static std::string ReadKey(const std::string& name) {
    std::ifstream in(Key(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Trusts the test CA; decrypts with the gateway's key.
  SmimeOptions Gateway() const {
    SmimeOptions o;
    o.ca_file = Key("ca.pem");
    o.certificate_file = Key("gateway.pem");
    o.key_file = dir_ / "gateway.key";
    return o;
  }

  testing_support::TempDir dir_{"mime-clients"};
};

// What one mail gives: the result, the body's text, the names of the files
// the driver gets, and what the trace log is to tell.
struct Outcome {
  ParseResult result = ParseResult::kOk;
  std::string body;                     // body.html as written, LF for CR LF
  std::vector<std::string> files;       // names as written, in order
  std::vector<std::string> signatures;  // "verified alice@example.org" or "not verified: ..."
  std::string notes, refusal;
};

std::vector<std::string> Names(const connector::InboundMail& in) {
  std::vector<std::string> names;
  const std::string joined = platform::WideToAnsi(in.attachment_names);
  std::stringstream s(joined);
  for (std::string name; std::getline(s, name, ',');) names.push_back(platform::AnsiToUtf8(name));
  return names;
}

// Parses the mail from memory or from its file, then writes what it gives
// the driver into `out`, as the connector does.
Outcome Read(const std::string& bytes, bool from_file, const SmimeOptions& options,
             const MailLimits& limits, const testing_support::TempDir& dir) {
  Outcome got;
  ReceivedMail mail;
  platform::File file;
  if (from_file) {
    std::ofstream(dir / "mail", std::ios::binary | std::ios::trunc) << bytes;
    file = platform::File::Open(dir / "mail", platform::File::Mode::kRead,
                                platform::File::Share::kShared);
    got.result = ParseMailFile(file, limits, &mail, options);
  } else {
    got.result = ParseMail(bytes, &mail, limits, options);
  }
  for (const SignatureCheck& c : mail.signatures) {
    got.signatures.push_back(c.verified ? "verified " + c.signer : "not verified: " + c.problem);
  }
  for (const std::string& note : mail.notes) got.notes += note + "\n";
  got.refusal = mail.refusal;
  if (got.result != ParseResult::kOk) return got;
  testing_support::RemoveTree(dir / "out");
  EXPECT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
  connector::InboundMail in;
  EXPECT_TRUE(WriteReceived(dir / "out", "m1", mail, &in));
  got.files = Names(in);
  const std::string body_path = platform::WideToAnsi(in.body_path);
  if (!body_path.empty()) {
    std::ifstream body(body_path, std::ios::binary);
    std::stringstream s;
    s << body.rdbuf();
    got.body = s.str();
    got.body.erase(std::remove(got.body.begin(), got.body.end(), '\r'), got.body.end());
  }
  return got;
}

TEST_F(MailboxMimeClients, EachMailGivesWhatItsSenderMeant) {
  const std::string order = "Please fax the attached order to the supplier.";
  const std::string verified = "verified alice@example.org";
  const std::string winmail = Fixture("tnef/winmail.dat");
  ASSERT_FALSE(winmail.empty());
  struct Row {
    const char* name;
    std::string bytes;
    SmimeOptions options;
    ParseResult result;
    std::string body;  // in the body, or "" for none
    std::vector<std::string> files;
    std::vector<std::string> signatures;
    std::string note = "";  // in the notes
  };
  const SmimeOptions gateway = Gateway();
  const std::vector<Row> rows = {
      {"detached signature",
       Fixture("signed-detached.eml"),
       gateway,
       ParseResult::kOk,
       order,
       {"order.pdf"},
       {verified}},
      {"HTML with a cid: logo",
       Fixture("html-logo.eml"),
       gateway,
       ParseResult::kOk,
       "Please find the invoice attached.",
       {"invoice.pdf"},
       {}},
      {"opaque signature",
       Fixture("signed-opaque.eml"),
       gateway,
       ParseResult::kOk,
       order,
       {"order.pdf"},
       {verified}},
      {"opaque signature, old type",
       Fixture("signed-opaque-old.eml"),
       gateway,
       ParseResult::kOk,
       order,
       {"order.pdf"},
       {verified}},
      {"opaque signature changed after signing",
       Fixture("signed-tampered.eml"),
       gateway,
       ParseResult::kOk,
       "the supplieR",
       {"order.pdf"},
       {"not verified: the signature does not match the content: it was changed after "
        "signing"}},
      {"encrypted for the gateway, then signed inside",
       Fixture("encrypted.eml"),
       gateway,
       ParseResult::kOk,
       order,
       {"order.pdf"},
       {verified},
       "decrypted with the gateway's key"},
      {"encrypted with AES-GCM",
       Fixture("encrypted-gcm.eml"),
       gateway,
       ParseResult::kOk,
       order,
       {"order.pdf"},
       {verified}},
      {"encrypted for another key",
       Fixture("encrypted-other-key.eml"),
       gateway,
       ParseResult::kEncrypted,
       "",
       {},
       {}},
      {"encrypted, the gateway holds no key",
       Fixture("encrypted.eml"),
       SmimeOptions(),
       ParseResult::kEncrypted,
       "",
       {},
       {}},
      {"meeting invite",
       Fixture("invite.eml"),
       gateway,
       ParseResult::kOk,
       "Supplier review, Tuesday 13 January 2026",
       {},
       {}},
      {"Outlook's rich text beside its plain text",
       Fixture("tnef.eml"),
       gateway,
       ParseResult::kOk,
       "Casdasdfasdfasd",
       {"zappa_av1.jpg", "bookmark.htm"},
       {}},
      {"winmail.dat alone: its RTF body is the first file",
       TnefMail(winmail),
       gateway,
       ParseResult::kOk,
       "",
       {"message.rtf", "zappa_av1.jpg", "bookmark.htm"},
       {}},
      {"winmail.dat cut short stays a file",
       TnefMail(winmail.substr(0, 5000), "--cut\n\nhi\n"),
       gateway,
       ParseResult::kOk,
       "hi",
       {"winmail.dat"},
       {},
       "winmail.dat cannot be unpacked: "},
  };
  for (const Row& r : rows) {
    ASSERT_FALSE(r.bytes.empty()) << r.name;
    for (const bool from_file : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (from_file ? ", from its file" : ", from memory"));
      const Outcome got = Read(r.bytes, from_file, r.options, MailLimits(), dir_);
      ASSERT_EQ(got.result, r.result) << got.refusal;
      if (r.body.empty()) {
        EXPECT_EQ(got.body, "");
      } else {
        EXPECT_NE(got.body.find(r.body), std::string::npos) << "got " << got.body;
      }
      EXPECT_EQ(got.files, r.files);
      EXPECT_EQ(got.signatures, r.signatures);
      EXPECT_NE(got.notes.find(r.note), std::string::npos) << "got " << got.notes;
      if (r.result == ParseResult::kEncrypted) {
        EXPECT_EQ(got.refusal, "encrypted for a key this gateway does not hold");
      }
    }
  }
}

// The files of a winmail.dat come out byte for byte.
TEST_F(MailboxMimeClients, WinmailFilesArriveWhole) {
  const std::string winmail = Fixture("tnef/winmail.dat");
  TnefContent content;
  std::string problem;
  ASSERT_EQ(UnpackTnef(winmail, TnefLimits(), &content, &problem), TnefResult::kOk) << problem;
  ASSERT_EQ(content.files.size(), 2u);
  EXPECT_EQ(content.files[0].data.size(), 2937u);
  EXPECT_EQ(content.files[0].data.compare(0, 3, "\xFF\xD8\xFF"), 0) << "a JPEG";
  EXPECT_EQ(content.files[1].data.size(), 85805u);
  EXPECT_NE(content.files[1].data.find("<TITLE>"), std::string::npos);
  EXPECT_EQ(content.rtf.compare(0, 6, "{\\rtf1"), 0) << content.rtf.substr(0, 40);
  EXPECT_NE(content.rtf.find("Casdasdfasdfasd"), std::string::npos);

  ReceivedMail mail;
  ASSERT_EQ(ParseMail(TnefMail(winmail), &mail), ParseResult::kOk);
  ASSERT_EQ(mail.files.size(), 3u);
  EXPECT_EQ(mail.files[1].data, content.files[0].data);
  EXPECT_EQ(mail.files[1].mime_type, "image/jpeg");
  EXPECT_EQ(mail.files[2].mime_type, "text/html");
}

// What a winmail.dat unpacks into counts against the mail's limits, and
// bytes that are no TNEF are refused without a word on standard output.
TEST_F(MailboxMimeClients, WinmailWithinTheLimits) {
  const std::string winmail = Fixture("tnef/winmail.dat");
  const std::string mail = TnefMail(winmail);
  ReceivedMail got;
  MailLimits limits;
  limits.max_parts = 3;  // the multipart, winmail.dat, and one file of its two
  EXPECT_EQ(ParseMail(mail, &got, limits), ParseResult::kTooManyParts);

  TnefContent content;
  std::string problem;
  TnefLimits small;
  small.max_bytes = 50000;  // the RTF body fits, the files (88 742 bytes) do not
  EXPECT_EQ(UnpackTnef(winmail, small, &content, &problem), TnefResult::kTooLarge);
  small = TnefLimits();
  small.max_files = 1;
  EXPECT_EQ(UnpackTnef(winmail, small, &content, &problem), TnefResult::kTooManyFiles);

  testing::internal::CaptureStdout();
  const TnefResult damaged =
      UnpackTnef("\x78\x9f\x3e\x22 not much", TnefLimits(), &content, &problem);
  const TnefResult foreign = UnpackTnef("%PDF-1.4 no TNEF", TnefLimits(), &content, &problem);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(damaged, TnefResult::kUnreadable);
  EXPECT_EQ(foreign, TnefResult::kUnreadable);
  EXPECT_EQ(problem, "it is no TNEF stream");
  // One ends where an attribute would begin, the other in one.
  for (const size_t cut : {size_t{6}, size_t{5000}}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    EXPECT_EQ(UnpackTnef(winmail.substr(0, cut), TnefLimits(), &content, &problem),
              TnefResult::kUnreadable);
    EXPECT_FALSE(problem.empty());
  }
}

// What S/MIME holds is bounded like any part: its parts nest below the
// smime.p7m (1) and count with it.
TEST_F(MailboxMimeClients, UnwrappedContentCountsAgainstTheLimits) {
  const std::string opaque = Fixture("signed-opaque.eml");  // p7m > mixed > text, pdf
  const struct {
    const char* name;
    int depth, parts;
    ParseResult result;
  } rows[] = {
      {"room enough", 3, 4, ParseResult::kOk},
      {"too deep", 2, 4, ParseResult::kTooDeep},
      {"too many parts", 3, 3, ParseResult::kTooManyParts},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MailLimits limits;
    limits.max_depth = row.depth;
    limits.max_parts = row.parts;
    ReceivedMail got;
    EXPECT_EQ(ParseMail(opaque, &got, limits), row.result);
  }
}

// A TNEF stream written here attribute by attribute (MS-OXTNEF 2.1.3).
std::string TnefAttribute(uint8_t level, uint32_t id, const std::string& data) {
  std::string out(1, static_cast<char>(level));
  uint32_t sum = 0;
  for (unsigned char c : data) sum += c;
  for (uint32_t v : {id, static_cast<uint32_t>(data.size())}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  out += data;
  out += static_cast<char>(sum & 0xFF);
  out += static_cast<char>((sum >> 8) & 0xFF);
  return out;
}

std::string Tnef(const std::vector<std::string>& attributes) {
  std::string out("\x78\x9f\x3e\x22\x01\x00", 6);
  for (const std::string& a : attributes) out += a;
  return out;
}

// Streams libytnef would misread or leak on are refused before it reads
// them; a well-formed one gives its plain body and files.
TEST_F(MailboxMimeClients, WinmailStreamsAreCheckedBeforeTheLibraryReadsThem) {
  constexpr uint32_t kBody = 0x0002800C, kRendData = 0x00069002, kTitle = 0x00018010,
                     kData = 0x0006800F;
  const std::string rend(14, '\0');
  const std::string body = TnefAttribute(1, kBody,
                                         "Gr\xFC\xDF"
                                         "e\r\n");
  const std::string file = TnefAttribute(2, kRendData, rend) +
                           TnefAttribute(2, kTitle, std::string("a.txt\0", 6)) +
                           TnefAttribute(2, kData, "hello");
  TnefContent content;
  std::string problem;
  ASSERT_EQ(UnpackTnef(Tnef({body, file}), TnefLimits(), &content, &problem), TnefResult::kOk)
      << problem;
  EXPECT_EQ(content.text, "Grüße\r\n");
  ASSERT_EQ(content.files.size(), 1u);
  EXPECT_EQ(content.files[0].name, "a.txt");
  EXPECT_EQ(content.files[0].data, "hello");

  std::string bad_sum = Tnef({body});
  bad_sum.back() ^= 1;
  const struct {
    const char* name;
    std::string bytes, problem;
  } bad[] = {
      {"a body twice", Tnef({body, body}), "an attribute in it comes twice"},
      {"a file's data before any attachment began", Tnef({TnefAttribute(2, kData, "x")}),
       "an attribute in it comes twice or outside its place"},
      {"a file's data twice", Tnef({file, TnefAttribute(2, kData, "again")}),
       "an attribute in it comes twice or outside its place"},
      {"a checksum that does not match", bad_sum, "a checksum in it does not match"},
      {"an attribute longer than the stream", Tnef({body}).substr(0, 20),
       "it ends early (the file is cut short)"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UnpackTnef(row.bytes, TnefLimits(), &content, &problem), TnefResult::kUnreadable);
    EXPECT_EQ(problem.compare(0, row.problem.size(), row.problem), 0) << "got " << problem;
  }
}

// Verification: against the CA file alone when one is set, for the sender
// the certificate names; SmimeRequireVerified refuses what does not verify.
TEST_F(MailboxMimeClients, SignaturesAndVerifiedSenders) {
  const std::string opaque = Fixture("signed-opaque.eml");
  struct Row {
    const char* name;
    std::string bytes;
    std::string ca_file;
    bool require;
    ParseResult result;
    std::string signature;  // at the start of the one signature's line; "" for none
    std::string refusal;    // at the start of the refusal
  };
  std::string other_sender = opaque;
  other_sender.replace(other_sender.find("alice@example.org"), 17, "mallory@example.org");
  const std::vector<Row> rows = {
      {"trusted CA", opaque, Key("ca.pem"), true, ParseResult::kOk, "verified alice@example.org",
       ""},
      {"a CA that did not issue it", opaque, Key("stranger-ca.pem"), false, ParseResult::kOk,
       "not verified: the signer's certificate is not issued by a trusted CA", ""},
      {"the same, verified senders only", opaque, Key("stranger-ca.pem"), true,
       ParseResult::kUnverified,
       "not verified: the signer's certificate is not issued by a trusted CA",
       "its signature is not verified: the signer's certificate"},
      {"the system's CAs do not know the test CA", opaque, "", false, ParseResult::kOk,
       "not verified: the signer's certificate is not issued by a trusted CA", ""},
      {"signed by someone other than the sender", other_sender, Key("ca.pem"), true,
       ParseResult::kUnverified,
       "not verified: the signer's certificate is for alice@example.org, not for the sender "
       "mallory@example.org",
       "its signature is not verified"},
      {"a detached signature counts too", Fixture("signed-detached.eml"), Key("ca.pem"), true,
       ParseResult::kOk, "verified alice@example.org", ""},
      {"a detached signature over changed text",
       [] {
         std::string m = Fixture("signed-detached.eml");
         m.replace(m.find("the supplier"), 12, "the supplieR");
         return m;
       }(),
       Key("ca.pem"), false, ParseResult::kOk, "not verified: the signature does not match", ""},
      {"unsigned, verified senders only", Fixture("html-logo.eml"), Key("ca.pem"), true,
       ParseResult::kUnverified, "", "it is not signed"},
      {"a CA file that cannot be read", opaque, Key("missing.pem"), false, ParseResult::kOk,
       "not verified: the CA file " + Key("missing.pem") + " cannot be read (SmimeCaFile)", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SmimeOptions options;
    options.ca_file = r.ca_file;
    options.require_verified = r.require;
    const Outcome got = Read(r.bytes, false, options, MailLimits(), dir_);
    EXPECT_EQ(got.result, r.result);
    if (r.signature.empty()) {
      EXPECT_TRUE(got.signatures.empty());
    } else {
      ASSERT_EQ(got.signatures.size(), 1u);
      EXPECT_EQ(got.signatures[0].compare(0, r.signature.size(), r.signature), 0)
          << "got " << got.signatures[0];
    }
    EXPECT_EQ(got.refusal.compare(0, r.refusal.size(), r.refusal), 0) << "got " << got.refusal;
  }
}

// The gateway's key is a secret file: judged as every secret file is, and
// a key the gateway cannot use refuses the mail with the reason.
TEST_F(MailboxMimeClients, DecryptionKeyIsASecretFile) {
  const std::string mail = Fixture("encrypted.eml");
  struct Row {
    const char* name;
    std::string certificate, key, refusal;
  };
  const std::vector<Row> rows = {
      {"readable by others", Key("gateway.pem"), dir_ / "open.key",
       "encrypted for this gateway, but it cannot be decrypted: the secret file " +
           (dir_ / "open.key") + " may be read by others than its owner (mode 0644)"},
      {"missing", Key("gateway.pem"), dir_ / "none.key",
       "encrypted for this gateway, but it cannot be decrypted: cannot find the secret file"},
      {"another certificate's", Key("gateway.pem"), dir_ / "other.key",
       "encrypted for this gateway, but it cannot be decrypted: the key " + (dir_ / "other.key") +
           " does not belong to the certificate"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SmimeOptions options;
    options.certificate_file = r.certificate;
    options.key_file = r.key;
    ReceivedMail got;
    ASSERT_EQ(ParseMail(mail, &got, MailLimits(), options), ParseResult::kEncrypted);
    EXPECT_EQ(got.refusal.compare(0, r.refusal.size(), r.refusal), 0) << "got " << got.refusal;
    EXPECT_EQ(ParseProblem(ParseResult::kEncrypted, MailLimits(), got),
              "is encrypted and cannot be taken in: " + got.refusal);
  }
}

// multipart/alternative gives one rendering, whatever else rides along.
TEST_F(MailboxMimeClients, OneAlternativeIsTaken) {
  struct Row {
    const char* name;
    std::string parts;  // the alternatives, each with its headers
    std::string body;
    std::vector<std::string> files;
  };
  const std::string plain = "Content-Type: text/plain\n\nplain words\n";
  const std::string html = "Content-Type: text/html\n\n<p>html words</p>\n";
  const std::vector<Row> rows = {
      {"plain and calendar",
       plain + "--alt\nContent-Type: text/calendar; method=REQUEST\n\n"
               "BEGIN:VCALENDAR\nEND:VCALENDAR\n",
       "plain words",
       {}},
      {"HTML before plain: HTML still wins", html + "--alt\n" + plain, "html words", {}},
      {"enriched and watch-html beside plain",
       "Content-Type: text/enriched\n\n<bold>rich</bold>\n--alt\n"
       "Content-Type: text/watch-html\n\n<p>tiny</p>\n--alt\n" +
           plain,
       "plain words",
       {}},
      {"application/ics last",
       plain + "--alt\nContent-Type: application/ics\n\nBEGIN:VCALENDAR\n",
       "plain words",
       {}},
      {"HTML with its logo and a file, beside plain",
       plain +
           "--alt\nContent-Type: multipart/mixed; boundary=mix\n\n--mix\n"
           "Content-Type: multipart/related; boundary=rel\n\n--rel\n" +
           html +
           "--rel\nContent-Type: image/png\nContent-ID: <logo>\n\nPNG\n--rel--\n"
           "--mix\nContent-Type: application/pdf; name=a.pdf\n\n%PDF\n--mix--\n",
       "html words",
       {"a.pdf"}},
      {"nothing but a calendar: it is what there is",
       "Content-Type: text/calendar\n\nBEGIN:VCALENDAR\n",
       "",
       {"attachment.bin"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Outcome got = Read(
        "From: a@b\nTo: c@d\nMIME-Version: 1.0\n"
        "Content-Type: multipart/alternative; boundary=alt\n\n--alt\n" +
            r.parts + "--alt--\n",
        false, SmimeOptions(), MailLimits(), dir_);
    ASSERT_EQ(got.result, ParseResult::kOk);
    if (r.body.empty()) {
      EXPECT_EQ(got.body, "");
    } else {
      EXPECT_NE(got.body.find(r.body), std::string::npos) << "got " << got.body;
    }
    EXPECT_EQ(got.files, r.files);
  }
}

}  // namespace
}  // namespace mailbox
