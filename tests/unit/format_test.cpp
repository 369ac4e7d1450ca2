// Numbers with units: value -> text tables, buffer ownership and over-long texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "report/format.h"

namespace tervalin {
namespace {

struct format_case {
    double value;
    const char* text;
};

class FmtTime : public ::testing::TestWithParam<format_case> {};
class FmtBw : public ::testing::TestWithParam<format_case> {};
class FmtSize : public ::testing::TestWithParam<format_case> {};

TEST_P(FmtTime, Text) { EXPECT_STREQ(fmttime(GetParam().value), GetParam().text); }
TEST_P(FmtBw, Text) { EXPECT_STREQ(fmtbw(GetParam().value), GetParam().text); }
TEST_P(FmtSize, Text) { EXPECT_STREQ(fmtsize(GetParam().value), GetParam().text); }

// The row is chosen on the value before rounding, and 1000 ms stays in ms.
INSTANTIATE_TEST_SUITE_P(Rows, FmtTime, ::testing::Values(
    format_case{1500, "1.5 sec"},
    format_case{1e6, "1e+03 sec"},
    format_case{1000.0001, "1 sec"},
    format_case{1000, "1000 ms"},
    format_case{999.6, "1000 ms"},
    format_case{100, "100 ms"},
    format_case{99.97, "100.0 ms"},
    format_case{42.37, "42.4 ms"},
    format_case{10, "10.0 ms"},
    format_case{9.996, "10.00 ms"},
    format_case{0.9, "0.90 ms"},
    format_case{0.8999, "900 us"},
    format_case{0, "0 us"},
    format_case{-0.35, "-350 us"},
    // Far outside any measurement: too long for the buffer in "%.f", shown in
    // three significant digits with its unit instead of being cut.
    format_case{-1e70, "-1e+73 us"}));

// Two rows begin with a blank; the 1-decimal megabit row adds 0.005.
INSTANTIATE_TEST_SUITE_P(Rows, FmtBw, ::testing::Values(
    format_case{1.5e5, "150 Mb/s"},
    format_case{1e5, "100 Mb/s"},
    format_case{4.5e4, " 45 Mb/s"},
    format_case{1e5 - 0.4, " 100 Mb/s"},
    format_case{1e4, " 10 Mb/s"},
    format_case{1.544e3, "1.5 Mb/s"},
    format_case{1.046e3, "1.1 Mb/s"},
    format_case{1e3, "1.0 Mb/s"},
    format_case{999.7, " 1000 Kb/s"},
    format_case{640.2, " 641 Kb/s"},
    format_case{100, " 100 Kb/s"},
    format_case{56.32, "56.4 Kb/s"},
    format_case{10, "10.1 Kb/s"},
    format_case{2.403, "2.41 Kb/s"},
    format_case{1, "1.00 Kb/s"},
    format_case{0.5, "500.0 b/s"},
    format_case{0, "?? b/s"},
    format_case{-0.0, "?? b/s"},
    format_case{-3, "?? b/s"},
    format_case{-1e300, "?? b/s"},
    format_case{std::numeric_limits<double>::quiet_NaN(), "?? b/s"},
    format_case{std::numeric_limits<double>::infinity(), "inf Mb/s"},
    format_case{1e300, "1e+297 Mb/s"}));

// The 1-decimal megabyte row adds 0.005.
INSTANTIATE_TEST_SUITE_P(Rows, FmtSize, ::testing::Values(
    format_case{2.5e7, "25 MB"},
    format_case{1e7, "10 MB"},
    format_case{1e7 - 1, "10.0 MB"},
    format_case{1.446e6, "1.5 MB"},
    format_case{1e6, "1.0 MB"},
    format_case{1e6 - 1, "1000 KB"},
    format_case{2.503e5, "251 KB"},
    format_case{1e5, "100 KB"},  // 100.5 is a tie, which printf rounds to even
    format_case{1e5 - 10, "100.0 KB"},
    format_case{1.234e4, "12.4 KB"},
    format_case{1e4, "10.1 KB"},
    format_case{3.125e3, "3.13 KB"},
    format_case{1000, "1.00 KB"},
    format_case{999, "999.0 B"},
    format_case{64, "64.0 B"},
    format_case{0, "0.0 B"},
    format_case{1e67, "1e+61 MB"},
    format_case{-1e70, "-1e+70 B"}));

TEST(Format, TextThatJustFitsIsKeptWhole) {
    // 1e66 bytes print as 60 digits of MB: with " MB" that is 63 characters,
    // the most the 64-byte buffer holds.
    std::string t = fmtsize(1e66);
    EXPECT_EQ(t.size(), 63u);
    EXPECT_EQ(t.substr(60), " MB");
    EXPECT_EQ(t.find_first_not_of("0123456789"), 60u);
    // One digit more no longer fits.
    EXPECT_STREQ(fmtsize(1e67), "1e+61 MB");
}

TEST(Format, EachFunctionOwnsOneBuffer) {
    const char* t1 = fmttime(42.37);
    const char* s1 = fmtsize(64);
    const char* b1 = fmtbw(56.32);
    EXPECT_STREQ(t1, "42.4 ms");
    EXPECT_STREQ(s1, "64.0 B");
    EXPECT_STREQ(b1, "56.4 Kb/s");
    EXPECT_NE(static_cast<const void*>(t1), static_cast<const void*>(s1));
    EXPECT_NE(static_cast<const void*>(t1), static_cast<const void*>(b1));
    // A second call of the same function overwrites the first result.
    const char* t2 = fmttime(1500);
    EXPECT_EQ(t1, t2);
    EXPECT_STREQ(t1, "1.5 sec");
    EXPECT_STREQ(s1, "64.0 B");
}

}  // namespace
}  // namespace tervalin
