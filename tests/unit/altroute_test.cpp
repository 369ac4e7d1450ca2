// Route-change tracking: counting replies from other routers and listing them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/altroute.h"
#include "estimate/figures.h"
#include "report/hop_report.h"
#include "support/packets.h"

namespace tervalin {
namespace {

using testing::addr;

struct alt_case {
    const char* name;
    std::vector<const char*> replies;  // sources of route-change replies, in order
    // The whole listing expected, compared character for character, so the indent and the padding
    // after each count matter too.
    const char* printed;
};

class AltRoutes : public ::testing::TestWithParam<alt_case> {};

TEST_P(AltRoutes, ListedInOrderOfFirstAnswer) {
    std::vector<alt_route_entry> table;
    for (const char* a : GetParam().replies)
        alt_route(table, addr(a));
    // Taken before the listing is built, so that the last check shows that listing the routes adds
    // or drops no entry.
    std::size_t before = table.size();
    EXPECT_EQ(alt_route_lines(others_of(table)), GetParam().printed);
    EXPECT_EQ(table.size(), before);
}

INSTANTIATE_TEST_SUITE_P(Rows, AltRoutes, ::testing::Values(
    alt_case{"None", {}, ""},
    alt_case{"OneAddressThreeTimes", {"10.0.0.2", "10.0.0.2", "10.0.0.2"},
             "                        -> 10.0.0.2 (3)       \n"},
    alt_case{"TwoAddressesByFirstAnswer",
             {"10.0.0.3", "192.168.200.254", "192.168.200.254", "192.168.200.254", "10.0.0.3"},
             "                        -> 10.0.0.3 (2)       \n"
             "                        -> 192.168.200.254 (3)       \n"}),
    [](const ::testing::TestParamInfo<alt_case>& i) { return std::string(i.param.name); });

// One address repeated 5000 times stays a single line with its full count.
TEST(AltRoutesTable, CountsBeyondTheProbesOfAHop) {
    std::vector<alt_route_entry> table;
    for (int i = 0; i < 5000; i++)
        alt_route(table, addr("198.18.7.9"));
    EXPECT_EQ(alt_route_lines(others_of(table)), "                        -> 198.18.7.9 (5000)       \n");
}

TEST(AltRoutesTable, FullTableRecordsNoFurtherAddresses) {
    std::vector<alt_route_entry> table;
    auto nth = [](int i) { return addr(("198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str()); };
    for (int i = 0; i < 130; i++)
        alt_route(table, nth(i));
    // Of the 130 addresses offered, 0 to 127 fill the table; 128 and 129 find no room.
    EXPECT_EQ(table.size(), static_cast<std::size_t>(max_alt_routes));
    alt_route(table, nth(129));  // unrecorded address, again
    alt_route(table, nth(127));  // the last recorded one still counts
    ASSERT_EQ(table.size(), static_cast<std::size_t>(max_alt_routes));
    EXPECT_EQ(table[127].addr, nth(127));
    EXPECT_EQ(table[127].cnt, 2u);
    std::string out = alt_route_lines(others_of(table));
    // One line ends per recorded address.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 128);
    EXPECT_EQ(out.find("198.18.0.128 "), std::string::npos);
    EXPECT_NE(out.find("-> 198.18.0.127 (2)       \n"), std::string::npos);
}

}  // namespace
}  // namespace tervalin
