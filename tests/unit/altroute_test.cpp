// Route-change tracking: counting replies from other routers and listing them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hop/altroute.h"
#include "run/state.h"
#include "support/packets.h"

namespace tervalin {
namespace {

using testing::addr;

struct alt_case {
    const char* name;
    std::vector<const char*> replies;  // sources of route-change replies, in order
    const char* printed;
};

class AltRoutes : public ::testing::TestWithParam<alt_case> {};

TEST_P(AltRoutes, ListedInOrderOfFirstAnswer) {
    reset_run_state();
    for (const char* a : GetParam().replies)
        alt_route(addr(a));
    int before = nalt_routes;
    ::testing::internal::CaptureStdout();
    print_alt_routes();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().printed);
    EXPECT_EQ(nalt_routes, before);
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

TEST(AltRoutesTable, CountsBeyondTheProbesOfAHop) {
    reset_run_state();
    for (int i = 0; i < 5000; i++)
        alt_route(addr("198.18.7.9"));
    ::testing::internal::CaptureStdout();
    print_alt_routes();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "                        -> 198.18.7.9 (5000)       \n");
}

TEST(AltRoutesTable, FullTableRecordsNoFurtherAddresses) {
    reset_run_state();
    auto nth = [](int i) { return addr(("198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str()); };
    for (int i = 0; i < 130; i++)
        alt_route(nth(i));
    EXPECT_EQ(nalt_routes, max_alt_routes);
    alt_route(nth(129));  // unrecorded address, again
    alt_route(nth(127));  // the last recorded one still counts
    EXPECT_EQ(nalt_routes, max_alt_routes);
    EXPECT_EQ(alt_routes[127].addr, nth(127));
    EXPECT_EQ(alt_routes[127].cnt, 2u);
    ::testing::internal::CaptureStdout();
    print_alt_routes();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 128);
    EXPECT_EQ(out.find("198.18.0.128 "), std::string::npos);
    EXPECT_NE(out.find("-> 198.18.0.127 (2)       \n"), std::string::npos);

    // A new hop empties the table by its count; old entries are overwritten.
    nalt_routes = 0;
    alt_route(nth(5));
    EXPECT_EQ(alt_routes[0].addr, nth(5));
    EXPECT_EQ(alt_routes[0].cnt, 1u);
}

}  // namespace
}  // namespace tervalin
