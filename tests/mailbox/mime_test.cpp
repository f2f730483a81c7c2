// Building mail and reading it back with GMime, and reading the texts of
// received mail whatever character set they claim.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "components/mailbox/mime/mime_build.h"
#include "components/mailbox/mime/mime_read.h"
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

}  // namespace
}  // namespace mailbox
