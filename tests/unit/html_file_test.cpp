// ConvertHtmlFile through real files in a scratch directory.
#include "driver/inbound/html_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/inbound/html_text.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace inbound {
namespace {

namespace fs = std::filesystem;

class ConvertHtmlFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
    input_ = (dir_ / "body.htm").string();
    output_ = (dir_ / "body.txt").string();
  }

  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  int Convert() {
    return ConvertHtmlFile(input_, output_,
                           [this](std::string_view line) { traces_.emplace_back(line); });
  }

  testing_support::TempDir scratch_{"html_file_test"};
  fs::path dir_;
  std::string input_;
  std::string output_;
  std::vector<std::string> traces_;
};

TEST_F(ConvertHtmlFileTest, ConvertsWholeFileIncludingFirstLine) {
  WriteFile(input_, "<html><body>First line<br>\r\nsecond &amp; last\r\n</body></html>\r\n");
  EXPECT_EQ(Convert(), 1);
  EXPECT_EQ(ReadFile(output_), "First line\r\nsecond & last");
  EXPECT_EQ(traces_, (std::vector<std::string>{"outfile is", output_}));
  EXPECT_TRUE(fs::exists(input_)) << "the caller removes the input, not the conversion";
}

// Bodies of several blocks, with tags, references and style blocks cut by
// the block boundaries wherever they fall: the file holds what HtmlToText
// makes of the whole body.
TEST_F(ConvertHtmlFileTest, LargeBodiesMatchWholeScan) {
  std::string mixed;
  for (int i = 0; mixed.size() < 3000000; ++i) {
    mixed += "<p class=\"x\">line " + std::to_string(i) + " &amp; &rsquo;&#x2019; R&D ";
    if (i % 7 == 0) mixed += "<style>p {}</style>";
    if (i % 11 == 0) mixed += "\r\n<br>" + std::string(static_cast<size_t>(i % 40), ' ');
    mixed += "</p>";
  }
  const std::string blanks = "text" + std::string(3000000, ' ');
  std::string tags_then_breaks = "text";
  for (int i = 0; i < 600000; ++i) tags_then_breaks += "<br>";
  struct Body {
    std::string name;
    std::string html;
  } bodies[] = {
      {"mixed", mixed},
      {"nul after a block", mixed.substr(0, 700000) + '\0' + mixed},
      {"ends in blanks", blanks},
      {"ends in a megabyte of line breaks", tags_then_breaks},
      {"line breaks in the middle", tags_then_breaks + "more"},
      {"ends inside a style block", mixed.substr(0, 1000000) + "<style>" + mixed},
      {"ends at </html>", mixed.substr(0, 600000) + "</html>" + mixed},
  };
  for (const Body& body : bodies) {
    SCOPED_TRACE(body.name);
    WriteFile(input_, body.html);
    ASSERT_EQ(Convert(), 1);
    const std::string want =
        HtmlToText(std::string_view(body.html).substr(0, body.html.find('\0')));
    EXPECT_TRUE(ReadFile(output_) == want);
    EXPECT_EQ(fs::file_size(output_), want.size());
  }
}

TEST_F(ConvertHtmlFileTest, StopsAtFirstNul) {
  WriteFile(input_, std::string("one<br>two\0three", 16));
  EXPECT_EQ(Convert(), 1);
  EXPECT_EQ(ReadFile(output_), "one\r\ntwo");
}

TEST_F(ConvertHtmlFileTest, ReplacesExistingOutput) {
  WriteFile(output_, std::string(10000, 'z'));
  WriteFile(input_, "<p>short</p>");
  EXPECT_EQ(Convert(), 1);
  EXPECT_EQ(ReadFile(output_), "short");
}

TEST_F(ConvertHtmlFileTest, NothingLeftRemovesOutput) {
  for (const std::string& body :
       {std::string("<p> </p>\r\n<br>"), std::string("\0<p>text</p>", 12)}) {
    SCOPED_TRACE("body of " + std::to_string(body.size()) + " bytes");
    traces_.clear();
    WriteFile(input_, body);
    WriteFile(output_, "old");
    EXPECT_EQ(Convert(), 0);
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_EQ(traces_, (std::vector<std::string>{"outfile is", output_}));
  }
}

TEST_F(ConvertHtmlFileTest, MissingInput) {
  EXPECT_EQ(Convert(), -1);
  EXPECT_EQ(traces_, std::vector<std::string>{"can't open infile"});
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(ConvertHtmlFileTest, InputHeldExclusivelyElsewhere) {
  WriteFile(input_, "text");
  platform::File holder =
      platform::File::Open(input_, platform::File::Mode::kRead, platform::File::Share::kExclusive);
  ASSERT_TRUE(holder.IsOpen());
  EXPECT_EQ(Convert(), -1);
  EXPECT_EQ(traces_, std::vector<std::string>{"can't open infile"});
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(ConvertHtmlFileTest, EmptyInputMakesNoOutput) {
  WriteFile(input_, "");
  EXPECT_EQ(Convert(), -1);
  EXPECT_TRUE(traces_.empty());
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(ConvertHtmlFileTest, OutputCannotBeCreated) {
  WriteFile(input_, "text");
  output_ = (dir_ / "missing" / "body.txt").string();
  EXPECT_EQ(Convert(), -1);
  EXPECT_EQ(traces_, (std::vector<std::string>{"outfile is", output_, "outfile open failed"}));
}

TEST_F(ConvertHtmlFileTest, FailedWriteLeavesNoOutput) {
  WriteFile(input_, "<p>" + std::string(100000, 'x') + "</p>");
  platform::ScopedFileCalls restore;
  // The disk fills after the first few bytes.
  platform::FileCalls().write = [](int fd, const void* buf, size_t count) -> ssize_t {
    if (lseek(fd, 0, SEEK_CUR) > 0) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, buf, count < 10 ? count : 10);
  };
  EXPECT_EQ(Convert(), -1);
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(ConvertHtmlFileTest, FailedLaterReadLeavesNoOutput) {
  WriteFile(input_, "<p>" + std::string(3000000, 'x') + "</p>");
  platform::ScopedFileCalls restore;
  static int reads;
  reads = 0;
  platform::FileCalls().read = [](int fd, void* buf, size_t count) -> ssize_t {
    if (++reads > 2) {
      errno = EIO;
      return -1;
    }
    return ::read(fd, buf, count);
  };
  EXPECT_EQ(Convert(), -1);
  EXPECT_EQ(traces_, (std::vector<std::string>{"outfile is", output_}));
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(ConvertHtmlFileTest, FailedReadMakesNoOutput) {
  WriteFile(input_, "text");
  platform::ScopedFileCalls restore;
  platform::FileCalls().read = [](int, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(Convert(), -1);
  EXPECT_TRUE(traces_.empty());
  EXPECT_FALSE(fs::exists(output_));
}

}  // namespace
}  // namespace inbound
