// The mailbox connector's small functions: names of received files, the
// texts handed to the driver and read back from it, identifiers.
#include <gtest/gtest.h>

#include <set>

#include "components/mailbox/complain.h"
#include "components/mailbox/mailbox_text.h"

namespace mailbox {
namespace {

struct Case {
  std::string in, want;
};

TEST(MailboxText, SafeFileName) {
  const std::vector<Case> cases = {
      {"invoice.pdf", "invoice.pdf"},
      {"Invoice, March.pdf", "Invoice_ March.pdf"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"C:\\Temp\\a.tif", "C__Temp_a.tif"},
      {" .hidden. ", "hidden"},
      {"a\tb?.txt", "a_b_.txt"},
      {"<x>|\"y\"*.doc", "_x___y__.doc"},
      {"....", ""},
      {"", ""},
      {"\xE9t\xE9.pdf", "\xE9t\xE9.pdf"},  // code page letters stay
      {std::string(200, 'a') + ".pdf", std::string(146, 'a') + ".pdf"},
      {std::string(200, 'a') + "." + std::string(20, 'x'), std::string(150, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeFileName(c.in), c.want);
  }
}

TEST(MailboxText, UniqueNameIgnoresCaseAndKeepsTheExtension) {
  std::set<std::string> taken;
  const std::vector<Case> steps = {
      {"body.html", "body.html"},   {"a.pdf", "a.pdf"},   {"a.pdf", "a-2.pdf"},
      {"A.PDF", "A-3.PDF"},         {"README", "README"}, {"readme", "readme-2"},
      {"Body.html", "Body-2.html"},
  };
  for (const Case& c : steps) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(UniqueName(c.in, &taken), c.want);
  }
}

TEST(MailboxText, TypesAndExtensions) {
  EXPECT_EQ(ExtensionForType("application/pdf"), "pdf");
  EXPECT_EQ(ExtensionForType("IMAGE/TIFF"), "tif");
  EXPECT_EQ(ExtensionForType("message/rfc822"), "eml");
  EXPECT_EQ(ExtensionForType("application/x-unheard-of"), "bin");
  EXPECT_EQ(TypeForFileName("scan.TIF"), "image/tiff");
  EXPECT_EQ(TypeForFileName("report.final.pdf"), "application/pdf");
  EXPECT_EQ(TypeForFileName("notes"), "application/octet-stream");
  EXPECT_EQ(TypeForFileName(".pdf"), "application/octet-stream");
}

TEST(MailboxText, TextToHtml) {
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "a<br>\n"},
      {"a < b\r\nc & d\n", "a &lt; b<br>\nc &amp; d<br>\n"},
      {"\n\nx", "<br>\n<br>\nx<br>\n"},
      {"<br>", "&lt;br&gt;<br>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TextToHtml(c.in), c.want);
  }
}

// Cut anywhere, the stream gives what the whole text gives.
TEST(MailboxText, TextToHtmlStreamEqualsTextToHtmlWhereverCut) {
  for (const std::string text :
       {"", "a", "a\r", "a\r\n", "\r\n\r\nx", "a\r\rb\r\r\n<&>\n", "\r", "\n\r"}) {
    const std::string want = TextToHtml(text);
    for (size_t first = 0; first <= text.size(); ++first) {
      for (size_t second = first; second <= text.size(); ++second) {
        SCOPED_TRACE("\"" + text + "\" cut at " + std::to_string(first) + " and " +
                     std::to_string(second));
        TextToHtmlStream stream;
        std::string got = stream.Add(text.substr(0, first));
        got += stream.Add(text.substr(first, second - first));
        got += stream.Add(text.substr(second));
        got += stream.Finish();
        EXPECT_EQ(got, want);
      }
    }
  }
  EXPECT_EQ(TextToHtml("a\r\rb\r\r\n"), "a\r\rb\r<br>\n");
}

// Whatever a store calls its mail, the folder made from it is one name
// inside the output directory, and two identifiers never share one.
TEST(MailboxText, DirectoryNameForAnyIdentifier) {
  const std::vector<Case> cases = {
      {"1767225600.M1P2.host", "1767225600.M1P2.host"},
      {"..", "=2E."},
      {".", "=2E"},
      {".hidden", "=2Ehidden"},
      {"a/../../x", "a=2F..=2F..=2Fx"},
      {"AAMk/abc+def=", "AAMk=2Fabc=2Bdef=3D"},
      {"", "="},
      {"a b\\c:\x7F\xC3\xA9", "a=20b=5Cc=3A=7F=C3=A9"},
      {"=2E", "=3D2E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DirectoryNameForId(c.in), c.want);
  }
  // Long identifiers: a bounded name, its start kept, never half an escape,
  // and the rest told apart by the hash.
  const std::string graph_like = "AAMkAGI2TG93AAA/" + std::string(300, 'x');
  const std::vector<std::string> long_ids = {graph_like, graph_like + "y", std::string(300, '/'),
                                             std::string(127, 'a') + "/" + std::string(100, 'b'),
                                             std::string(300, 'A')};
  std::set<std::string> names;
  for (const std::string& id : long_ids) {
    SCOPED_TRACE(id);
    const std::string name = DirectoryNameForId(id);
    EXPECT_LE(name.size(), kMaxIdDirectoryName);
    const size_t hash = name.find("=_");
    ASSERT_NE(hash, std::string::npos) << name;
    EXPECT_EQ(name.size(), hash + 2 + 64) << name;
    EXPECT_EQ(name.rfind(DirectoryNameForId(id.substr(0, 40)), 0), 0u) << name;
    const size_t last_escape = name.rfind('=', hash - 1);
    EXPECT_TRUE(last_escape == std::string::npos || last_escape + 3 <= hash) << name;
    EXPECT_EQ(name.find_first_of("/,"), std::string::npos) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), long_ids.size());
  EXPECT_EQ(DirectoryNameForId(std::string(66, '/')).size(), 198u) << "3 bytes each, not cut";
}

// What a server says reaches standard error and the log as one line a
// terminal shows as it is, of bounded length.
TEST(MailboxText, ComplaintsAreOneCleanBoundedLine) {
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"NO [AUTHENTICATIONFAILED]\r\n", "NO [AUTHENTICATIONFAILED]  "},
      {"two\nlines\tand a tab", "two lines and a tab"},
      {"\x1B[2J\x1B]0;owned\x07gone", "?[2J?]0;owned?gone"},
      {std::string("nul\0byte", 8), "nul?byte"},
      {"del\x7F", "del?"},
      {"C1 in UTF-8: \xC2\x9B"
       "31m \xC2\x85",
       "C1 in UTF-8: ?31m ?"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x93\xA0 \xC2\xA0",
       "Grüße € 📠 \xC2\xA0"},
      {"Latin-1 caf\xE9 \xFC", "Latin-1 caf? ?"},
      {"cut \xE2\x82", "cut ??"},
      {"overlong \xC0\xAF \xE0\x80\xAF, surrogate \xED\xA0\x80, beyond \xF4\x90\x80\x80",
       "overlong ?? ???, surrogate ???, beyond ????"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ComplaintText(c.in), c.want);
  }
  // Bounded, and never cut inside a character.
  EXPECT_EQ(ComplaintText(std::string(kMaxComplaint, 'x')), std::string(kMaxComplaint, 'x'));
  EXPECT_EQ(ComplaintText(std::string(kMaxComplaint + 1, 'x')),
            std::string(kMaxComplaint, 'x') + "...");
  EXPECT_EQ(ComplaintText(std::string(kMaxComplaint - 1, 'x') + "\xE2\x82\xAC"),
            std::string(kMaxComplaint - 1, 'x') + "...");
  std::string huge;
  for (int i = 0; i < 100000; ++i) huge += "\xC3\xBC\r\n";
  const std::string cleaned = ComplaintText(huge);
  EXPECT_LE(cleaned.size(), kMaxComplaint + 3);
  EXPECT_EQ(cleaned.substr(cleaned.size() - 3), "...");

  // Complain writes that line, whatever it was given.
  testing::internal::CaptureStderr();
  Complain("IMAP server said: NO \x1B[31mbad\r\n* BYE");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mailbox connector: IMAP server said: NO ?[31mbad  * BYE\n");
}

TEST(MailboxText, FaxTextLines) {
  struct Row {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"", {}},       {"a<br>b<br>", {"a", "b"}},         {"a<br>b", {"a", "b"}},
      {"<br>", {""}}, {"a<br><br>c<br>", {"a", "", "c"}}, {"x < y & z<br>", {"x < y & z"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(FaxTextLines(r.in), r.want);
  }
  EXPECT_EQ(LinesToHtml({"x < y & z", ""}), "x &lt; y &amp; z<br>\n<br>\n");
  EXPECT_EQ(LinesToText({"a", "", "b"}), "a\n\nb\n");
}

TEST(MailboxText, ListsAndDisplayNames) {
  EXPECT_EQ(ListSafeText("Smith, Bob (Acme)"), "Smith  Bob (Acme)");
  EXPECT_EQ(ListSafeText("a\tb\r\nc"), "a b  c");
  EXPECT_EQ(SplitCommas(""), std::vector<std::string>{});
  EXPECT_EQ(SplitCommas("a,b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitCommas("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitCommas("a,"), (std::vector<std::string>{"a", ""}));
}

TEST(MailboxText, PlainAddresses) {
  for (const char* good : {"5551234@fax.example.com", "a.b+c@d"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(IsPlainAddress(good));
  }
  for (const char* bad : {"", "@x", "a@", "a b@c", "<a@b>", "a@b@c", "ab", "a@b,c", "a\n@b",
                          "\"a\"@b", "a@b;", "x@[ok]", "\xC3\xA9@b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsPlainAddress(bad));
  }
}

TEST(MailboxText, MessageIdentifiers) {
  // Whatever a store lists comes back: Graph's ids, IMAP's, a Maildir's.
  const std::vector<std::string> good_ids = {"1767225600.M1P2.host",
                                             "a",
                                             "x_y-z.1",
                                             "AAMk/abc+def=",
                                             "AAMkAD==",
                                             ".",
                                             "..",
                                             "../x",
                                             ".hidden",
                                             "a..b",
                                             "x:2,S",
                                             "a,b",
                                             "a b",
                                             "\xE9t\xE9",
                                             std::string(1024, 'a')};
  for (const std::string& good : good_ids) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(IsSafeMessageId(good));
  }
  const std::vector<std::string> bad = {
      "", std::string("a\0b", 3), "a\n", "a\tb", "a\x7F", "\r", std::string(1025, 'a'),
  };
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(IsSafeMessageId(id));
  }
  EXPECT_EQ(MaildirUniquePart("123.M1.host:2,S"), "123.M1.host");
  EXPECT_EQ(MaildirUniquePart("123.M1.host"), "123.M1.host");
  EXPECT_EQ(MaildirDeliveryTime("1767225600.M1.host"), 1767225600);
  EXPECT_EQ(MaildirDeliveryTime("abc"), -1);
  EXPECT_EQ(MaildirDeliveryTime("12"), -1);
  EXPECT_EQ(MaildirDeliveryTime(".12.x"), -1);
  EXPECT_EQ(DirectoryNameForId("123.M1.host"), "123.M1.host");
  EXPECT_EQ(DirectoryNameForId("a,b=c"), "a=2Cb=3Dc");
}

TEST(MailboxText, FaxPriority) {
  struct Row {
    std::string fax, importance, want;
  };
  const std::vector<Row> rows = {
      {"", "", "Normal"},           {"urgent", "", "Urgent"},   {" BACKGROUND ", "", "Background"},
      {"Normal", "high", "Normal"}, {"soon", "High", "Urgent"}, {"", "low", "Background"},
      {"", "medium", "Normal"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fax + "/" + r.importance);
    EXPECT_EQ(FaxPriority(r.fax, r.importance), r.want);
  }
}

}  // namespace
}  // namespace mailbox
