// Host naming: reverse names shortened by the local domain, numeric output, host lines.
#include <gtest/gtest.h>

#include <string>

#include "report/hostname.h"
#include "core/settings.h"
#include "core/state.h"
#include "transport/transport.h"
#include "support/scripted_net.h"

namespace tervalin {
namespace {

using testing::addr;
using testing::scripted_net;
using testing::scripted_scope;

// A new run: the settings and the local domain, which the first lookup reads, forgotten.
void fresh_run() {
    reset_run_state();
    // Lookups in one process share the local domain, and it stays fixed after the first one.
    // Without this call a test would be judged by the domain of the test before it.
    reset_hostname();
}

// 72 characters. The parameter rows below keep pointers into this string, so it has to stay
// unchanged for as long as they are used.
const std::string long_name =
    "a-rather-long-interface-name.core-router-42.backbone.transit.example.net";

struct name_case {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    const char* name;
    const char* local;     // the local host's name
    const char* reverse;   // what the reverse lookup of 198.18.5.5 finds, or nullptr
    const char* shown;
};

class Inetname : public ::testing::TestWithParam<name_case> {};

TEST_P(Inetname, ShortensOnlyDirectlyInTheLocalDomain) {
    const name_case& c = GetParam();
    fresh_run();
    scripted_net net;
    net.local_name = c.local;
    // A row without a reverse name leaves the address out of the map, so the lookup finds nothing
    // and the address itself is the expected text.
    if (c.reverse != nullptr)
        net.names[addr("198.18.5.5")] = c.reverse;
    scripted_scope scope(net);
    EXPECT_EQ(std::string(inetname(addr("198.18.5.5"))), c.shown);
    // One lookup is expected in every row, also where no name is found or the name is kept whole.
    EXPECT_EQ(net.reverse_lookups, 1);
}

// A name is cut only if all that follows its first dot equals the local domain, case included.
// With src.lab.example the domain is lab.example: gw.lab.example becomes gw, while
// gw.x.lab.example has x.lab.example after its first dot and stays whole. A local name with
// nothing after a dot leaves an empty domain, which matches "gw." but not gw.lab.example.
INSTANTIATE_TEST_SUITE_P(Rows, Inetname, ::testing::Values(
    name_case{"OneLabelBelow", "src.lab.example", "gw.lab.example", "gw"},
    name_case{"TwoLabelsBelow", "src.lab.example", "gw.sub.lab.example", "gw.sub.lab.example"},
    name_case{"OtherDomain", "src.lab.example", "gw.other.example", "gw.other.example"},
    name_case{"CaseDiffers", "src.lab.example", "gw.LAB.example", "gw.LAB.example"},
    name_case{"DomainIsOnlyASuffix", "src.lab.example", "gw.x.lab.example", "gw.x.lab.example"},
    name_case{"NoName", "src.lab.example", nullptr, "198.18.5.5"},
    name_case{"LocalWithoutDot", "src", "gw.lab.example", "gw.lab.example"},
    name_case{"LocalWithoutDotTrailingDot", "src", "gw.", "gw"},
    name_case{"LocalWithoutDotSingleLabel", "src", "gw", "gw"},
    name_case{"LocalTrailingDot", "src.", "gw.", "gw"},
    // Longer than 49 characters: kept whole, not cut.
    name_case{"LongNameKeptWhole", "src.lab.example", long_name.c_str(), long_name.c_str()},
    name_case{"LongNameShortened", "src.backbone.transit.example.net",
              "core-router-42.backbone.transit.example.net", "core-router-42"}),
    [](const ::testing::TestParamInfo<name_case>& i) { return std::string(i.param.name); });

TEST(InetnameDomain, ReadOnceAtTheFirstCallWithoutNflag) {
    fresh_run();
    scripted_net net;
    net.names[addr("198.18.5.5")] = "gw.lab.example";
    net.names[addr("198.18.6.6")] = "gw.other.example";
    scripted_scope scope(net);

    // Numeric calls neither look up nor fix the local domain.
    settings.nflag = 1;
    EXPECT_STREQ(inetname(addr("198.18.5.5")), "198.18.5.5");
    EXPECT_EQ(net.reverse_lookups, 0);

    // Changed only after the numeric call, so the shortening to gw below shows that the domain is
    // read at the first call that looks up a name.
    net.local_name = "src.other.example";
    settings.nflag = 0;
    EXPECT_STREQ(inetname(addr("198.18.6.6")), "gw");
    // Fixed from now on, whatever the host's name becomes.
    net.local_name = "src.lab.example";
    EXPECT_STREQ(inetname(addr("198.18.5.5")), "gw.lab.example");

    // Back to the initial state.
    reset_hostname();
    EXPECT_STREQ(inetname(addr("198.18.5.5")), "gw");
}

TEST(InetnameDomain, OverlongLocalNameIsReadAsItsFirst64Bytes) {
    fresh_run();
    scripted_net net;
    // 4 + 60 characters fit; the rest of the local name is not read.
    std::string domain60(60, 'd');
    // The first 64 bytes end just before ".tail", so the domain is the 60 letters alone and equals
    // what follows "gw." in the reverse name. With the tail read too, the name would stay whole.
    net.local_name = "src." + domain60 + ".tail";
    net.names[addr("198.18.5.5")] = "gw." + domain60;
    scripted_scope scope(net);
    EXPECT_STREQ(inetname(addr("198.18.5.5")), "gw");
}

// No address, and the unspecified address, which names no host.
TEST(InetnameZero, GivesZeroAddressWithoutLookup) {
    for (const net_addr& zero : {net_addr{}, ipv4_addr(0)}) {
        fresh_run();
        scripted_net net;
        // A name is on offer for the zero address, so a lookup made by mistake would change the
        // text as well as the count.
        net.names[zero] = "zero.lab.example";
        scripted_scope scope(net);
        EXPECT_STREQ(inetname(zero), "0.0.0.0");
        EXPECT_EQ(net.reverse_lookups, 0);
    }
}

struct host_case {
    const char* name;
    int ttl;
    const char* address;  // nullptr for the local host (no address)
    int nflag;
    // The character printed between the hop number and the host: a space, or '?' for a route that
    // changed.
    char routeflaps;
    const char* shown;
    int lookups;
};

class HostText : public ::testing::TestWithParam<host_case> {};

TEST_P(HostText, Line) {
    const host_case& c = GetParam();
    fresh_run();
    scripted_net net;
    // No local name is set here: the rows that expect gw rely on scripted_net starting with one in
    // lab.example.
    net.names[addr("198.18.1.1")] = "gw.lab.example";
    net.names[addr("192.0.2.1")] = "far.example.org";
    scripted_scope scope(net);
    // Has to follow fresh_run, which resets the settings.
    settings.nflag = c.nflag;
    EXPECT_EQ(host_text(c.ttl, c.routeflaps, c.address != nullptr ? addr(c.address) : net_addr{}), c.shown);
    EXPECT_EQ(net.reverse_lookups, c.lookups);
}

// The hop number is right-aligned in two columns and widens the line when it needs three: " 7 gw"
// but "100 gw". Numeric rows and localhost expect no lookup; an unnamed host costs one and shows
// its address twice.
INSTANTIATE_TEST_SUITE_P(Rows, HostText, ::testing::Values(
    host_case{"Localhost", 1, nullptr, 0, ' ', " 1 localhost", 0},
    host_case{"LocalhostNumericFlapped", 3, nullptr, 1, '?', " 3?localhost", 0},
    host_case{"Numeric", 4, "192.0.2.1", 1, ' ', " 4 192.0.2.1", 0},
    host_case{"Named", 7, "198.18.1.1", 0, ' ', " 7 gw (198.18.1.1)", 1},
    host_case{"NamedOtherDomain", 12, "192.0.2.1", 0, '?', "12?far.example.org (192.0.2.1)", 1},
    host_case{"Unnamed", 9, "198.18.9.9", 0, ' ', " 9 198.18.9.9 (198.18.9.9)", 1},
    host_case{"ThreeColumns", 100, "198.18.1.1", 0, ' ', "100 gw (198.18.1.1)", 1},
    host_case{"ThreeColumnsNumeric", 255, "198.18.9.9", 1, '?', "255?198.18.9.9", 0}),
    [](const ::testing::TestParamInfo<host_case>& i) { return std::string(i.param.name); });

TEST(HostTextLong, LongNameIsShownWhole) {
    fresh_run();
    scripted_net net;
    net.names[addr("198.18.1.1")] = long_name;
    scripted_scope scope(net);
    EXPECT_EQ(host_text(2, ' ', addr("198.18.1.1")), " 2 " + long_name + " (198.18.1.1)");
}

}  // namespace
}  // namespace tervalin
