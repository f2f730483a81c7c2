// BSTR strings, safe arrays and their owners. Ownership faults (a put that
// keeps the caller's string, a get that hands out the array's own, a destroy
// that forgets its elements) show up under AddressSanitizer and
// LeakSanitizer, so each test frees exactly what the rules say it owns.
#include "platform/oleauto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using platform::Bstr;
using platform::SafeArray;

// Printable form of UTF-16 text for failure messages.
std::string Show(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// A null BSTR reads as empty. The length comes from SysStringLen rather than a null scan, so
// embedded nulls are kept.
std::u16string Text(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : u""; }

// For each allocator, the length, the content and a null just after the last character are
// checked. SysAllocStringLen with null text gives that many zero characters.
TEST(BstrTest, AllocationKeepsLengthAndContent) {
  static const OLECHAR kWithNull[] = {u'a', 0, u'b'};
  const struct {
    const char* name;
    BSTR (*make)();
    std::u16string want;
  } cases[] = {
      {"SysAllocString", [] { return SysAllocString(u"text"); }, u"text"},
      {"SysAllocString of empty text", [] { return SysAllocString(u""); }, u""},
      {"SysAllocStringLen keeps embedded nulls", [] { return SysAllocStringLen(kWithNull, 3); },
       std::u16string(kWithNull, 3)},
      {"SysAllocStringLen takes a prefix", [] { return SysAllocStringLen(u"abcdef", 2); }, u"ab"},
      {"SysAllocStringLen of null text is zero-filled",
       [] { return SysAllocStringLen(nullptr, 4); }, std::u16string(4, u'\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bstr s(c.make());
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(SysStringLen(s.get()), c.want.size());
    EXPECT_EQ(s.view(), c.want) << "got " << Show(s.view()) << ", want " << Show(c.want);
    // Callers hand a BSTR to code that reads up to a null.
    EXPECT_EQ(s.get()[c.want.size()], u'\0');
  }
}

// A null BSTR is allowed everywhere: allocating from null gives null, its length is 0, freeing it
// does nothing, and a default Bstr reads as empty.
TEST(BstrTest, NullBstrReadsAsEmpty) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  Bstr empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.view(), u"");
}

// A move leaves the source null and passes on the same pointer, and move assignment frees the
// string the target held. Release gives ownership back to the caller, which must then free the
// string itself.
TEST(BstrTest, OwnerMovesAndHandsOn) {
  Bstr a = Bstr::FromUtf16(u"first");
  BSTR raw = a.get();
  Bstr b(std::move(a));
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.get(), raw);

  Bstr c = Bstr::FromUtf16(u"second");
  c = std::move(b);  // frees "second"
  EXPECT_EQ(b.get(), nullptr);
  EXPECT_EQ(c.view(), u"first");

  *c.Put() = SysAllocString(u"third");  // Put frees "first"
  EXPECT_EQ(c.view(), u"third");

  BSTR released = c.Release();
  EXPECT_EQ(c.get(), nullptr);
  EXPECT_EQ(Text(released), u"third");
  SysFreeString(released);
}

// The upper bound is lower + count - 1, so {-2, 5} gives 2 and {0, 0} gives -1. In the zero-count
// case the put/get loop does not run, and only -1 and 0 are tried as out-of-range indices.
TEST(SafeArrayTest, VectorBounds) {
  const struct {
    int32_t lower;
    uint32_t count;
  } cases[] = {{0, 3}, {1, 16}, {-2, 5}, {5, 1}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lower " << c.lower << " count " << c.count);
    SafeArray a(SafeArrayCreateVector(VT_BSTR, c.lower, c.count));
    ASSERT_TRUE(a);
    EXPECT_EQ(SafeArrayGetDim(a.get()), 1u);
    VARTYPE type = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(a.get(), &type), S_OK);
    EXPECT_EQ(type, VT_BSTR);
    int32_t lower = 99, upper = 99;
    EXPECT_EQ(SafeArrayGetLBound(a.get(), 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(a.get(), 1, &upper), S_OK);
    const int32_t want_upper = c.lower + static_cast<int32_t>(c.count) - 1;
    EXPECT_EQ(lower, c.lower) << "got " << lower << ", want " << c.lower;
    EXPECT_EQ(upper, want_upper) << "got " << upper << ", want " << want_upper;

    Bstr item = Bstr::FromUtf16(u"x");
    for (int32_t i = c.lower; i <= want_upper; ++i) {
      // A put stores a copy, so the one string can be put at every index.
      EXPECT_EQ(SafeArrayPutElement(a.get(), &i, item.get()), S_OK) << "index " << i;
      Bstr got;
      EXPECT_EQ(SafeArrayGetElement(a.get(), &i, got.Put()), S_OK) << "index " << i;
      EXPECT_EQ(got.view(), u"x") << "index " << i;
    }
    for (int32_t i : {c.lower - 1, want_upper + 1}) {
      EXPECT_EQ(SafeArrayPutElement(a.get(), &i, item.get()), DISP_E_BADINDEX) << "index " << i;
      // A get that fails leaves its out-parameter as it was.
      BSTR untouched = nullptr;
      EXPECT_EQ(SafeArrayGetElement(a.get(), &i, &untouched), DISP_E_BADINDEX) << "index " << i;
      EXPECT_EQ(untouched, nullptr);
    }
    // Dimensions count from 1.
    for (unsigned dim : {0u, 2u}) {
      EXPECT_EQ(SafeArrayGetLBound(a.get(), dim, &lower), DISP_E_BADINDEX) << "dim " << dim;
      EXPECT_EQ(SafeArrayGetUBound(a.get(), dim, &upper), DISP_E_BADINDEX) << "dim " << dim;
    }
  }
}

TEST(SafeArrayTest, CreateRefusesWhatItCannotHold) {
  // The bound is three elements starting at 0; each call is refused for one reason only: no
  // dimensions, no bounds, or an element type it cannot hold.
  const SAFEARRAYBOUND bound{3, 0};
  EXPECT_EQ(SafeArrayCreate(VT_BSTR, 0, &bound), nullptr) << "no dimensions";
  EXPECT_EQ(SafeArrayCreate(VT_BSTR, 1, nullptr), nullptr) << "no bounds";
  EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &bound), nullptr) << "element type";
}

TEST(SafeArrayTest, ElementsAreCopiesBothWays) {
  SafeArray a(SafeArrayCreateVector(VT_BSTR, 0, 2));
  ASSERT_TRUE(a);
  const int32_t first = 0, second = 1;
  {
    Bstr source = Bstr::FromUtf16(u"kept");
    ASSERT_EQ(SafeArrayPutElement(a.get(), &first, source.get()), S_OK);
  }  // the caller's string is freed; the array's copy must live on

  BSTR got1 = nullptr, got2 = nullptr;
  ASSERT_EQ(SafeArrayGetElement(a.get(), &first, &got1), S_OK);
  ASSERT_EQ(SafeArrayGetElement(a.get(), &first, &got2), S_OK);
  EXPECT_NE(got1, got2) << "each get hands out a fresh copy";
  SysFreeString(got1);  // freeing one copy leaves the array and the other intact
  EXPECT_EQ(Text(got2), u"kept");
  SysFreeString(got2);

  // A put over an element frees the one it replaces; a null BSTR is stored as null.
  Bstr replacement = Bstr::FromUtf16(u"replaced");
  ASSERT_EQ(SafeArrayPutElement(a.get(), &first, replacement.get()), S_OK);
  Bstr again;
  ASSERT_EQ(SafeArrayGetElement(a.get(), &first, again.Put()), S_OK);
  EXPECT_EQ(again.view(), u"replaced");
  ASSERT_EQ(SafeArrayPutElement(a.get(), &first, nullptr), S_OK);
  // The out-parameter starts as a live string, to show that a get overwrites it without freeing
  // it; previous keeps the pointer so the test can free it.
  BSTR null_element = SysAllocString(u"not yet");
  BSTR previous = null_element;
  ASSERT_EQ(SafeArrayGetElement(a.get(), &first, &null_element), S_OK);
  EXPECT_EQ(null_element, nullptr);
  SysFreeString(previous);

  // An element never put reads as a null BSTR.
  BSTR never = nullptr;
  ASSERT_EQ(SafeArrayGetElement(a.get(), &second, &never), S_OK);
  EXPECT_EQ(never, nullptr);
}

TEST(SafeArrayTest, DestroyFreesTheElements) {
  // This is a raw array with no owner, so SafeArrayDestroy alone has to free the three copied
  // elements. Destroying null returns S_OK.
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 3);
  ASSERT_NE(a, nullptr);
  for (int32_t i = 0; i < 3; ++i) {
    Bstr s = Bstr::FromUtf16(u"element");
    ASSERT_EQ(SafeArrayPutElement(a, &i, s.get()), S_OK);
  }
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);  // LeakSanitizer reports any element left
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

// A VT_I4 array takes and gives its values through a pointer to an int32_t, not as BSTRs.
TEST(SafeArrayTest, IntegerArraysHoldIntegers) {
  SafeArray a(SafeArrayCreateVector(VT_I4, 0, 2));
  ASSERT_TRUE(a);
  VARTYPE type = VT_EMPTY;
  EXPECT_EQ(SafeArrayGetVartype(a.get(), &type), S_OK);
  EXPECT_EQ(type, VT_I4);
  const int32_t index = 1, value = -7;
  ASSERT_EQ(SafeArrayPutElement(a.get(), &index, &value), S_OK);
  int32_t got = 0;
  ASSERT_EQ(SafeArrayGetElement(a.get(), &index, &got), S_OK);
  EXPECT_EQ(got, -7);
}

// The array owner follows the same move, Put and Release rules as Bstr, and destroying the old
// array also frees its elements.
TEST(SafeArrayTest, OwnerMovesAndHandsOn) {
  SafeArray a = platform::MakeBstrVector({u"one"});
  SAFEARRAY* raw = a.get();
  SafeArray b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);

  SafeArray c = platform::MakeBstrVector({u"two", u"three"});
  c = std::move(b);  // destroys the array c held, with its elements
  EXPECT_FALSE(b);
  EXPECT_EQ(c.get(), raw);

  *c.Put() = SafeArrayCreateVector(VT_BSTR, 0, 1);  // Put destroys "one"
  SAFEARRAY* released = c.Release();
  EXPECT_FALSE(c);
  EXPECT_EQ(SafeArrayGetDim(released), 1u);
  SafeArrayDestroy(released);
}

TEST(SafeArrayTest, MakeBstrVectorPlacesItemsFromTheLowerBound) {
  const std::u16string with_null(u"a\0b", 3);
  // The second argument is the lower bound, so three items starting at 3 give the bounds 3 to 5.
  // Embedded nulls and empty text are kept.
  SafeArray a = platform::MakeBstrVector({u"first", with_null, u""}, 3);
  ASSERT_TRUE(a);
  int32_t lower = 0, upper = 0;
  SafeArrayGetLBound(a.get(), 1, &lower);
  SafeArrayGetUBound(a.get(), 1, &upper);
  EXPECT_EQ(lower, 3);
  EXPECT_EQ(upper, 5);
  const std::u16string want[] = {u"first", with_null, u""};
  for (int32_t i = 3; i <= 5; ++i) {
    Bstr got;
    ASSERT_EQ(SafeArrayGetElement(a.get(), &i, got.Put()), S_OK);
    EXPECT_EQ(got.view(), want[i - 3])
        << "index " << i << ": got " << Show(got.view()) << ", want " << Show(want[i - 3]);
  }
}

}  // namespace
