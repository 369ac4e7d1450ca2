// The adaptive report written from records alone: the words each link's
// state gets from the figures behind it, and the host line before the first
// reported hop.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/run_record.h"
#include "core/settings.h"
#include "core/state.h"
#include "estimate/figures.h"
#include "hop_setup.h"
#include "report/hop_report.h"
#include "report/json_report.h"
#include "report/text_report.h"

namespace tervalin::testing {
namespace {

// A link of 10 Mbit/s and 1 ms with its intervals, settled.
link_record settled_link() {
    link_record l;
    l.bandwidth_kbps = 10000;
    l.delay_ms = 1;
    l.rtt_largest_ms = 3.2;
    l.adaptive = true;
    l.bandwidth_kbps_interval = interval_record{true, 9900, 10100, 10000};
    l.delay_ms_interval = interval_record{true, 0.99, 1.01, 1};
    l.confidence = 0.95;
    l.settled = true;
    return l;
}

hop_record hop_at(int ttl, const net_addr& addr) {
    hop_record h;
    h.ttl = ttl;
    h.host.addr = addr;
    h.host_answers = 10;
    h.probes_answered = 10;
    return h;
}

// A run of one link, to hop 1, whose rounds stopped for `stop`.
run_record one_link(const link_record& l, const char* stop) {
    run_record r;
    r.source.addr = local;
    hop_record h = hop_at(1, r1);
    h.measured = true;
    h.link = l;
    r.hops = {h};
    rounds_record rounds;
    // The closing line gives the whole run's figures, the path MTU search's
    // with the rounds'.
    rounds.probes_sent = 110;
    rounds.elapsed_s = 1.5;
    rounds.total_probes = 120;
    rounds.total_s = 2.5;
    rounds.stop = stop;
    rounds.stop_text = "as the rounds say";
    rounds.probe_cap = 1440;
    r.rounds = rounds;
    return r;
}

class TextReport : public ::testing::Test {
protected:
    void SetUp() override {
        reset_run_state();
        settings.nflag = 1;
    }
};

TEST_F(TextReport, EachStateSaysWhyInItsFigures) {
    struct row {
        const char* name;
        void (*set)(link_record&);
        const char* stop;
        const char* words;
    };
    const row rows[] = {
        {"settled", [](link_record&) {}, "done", ""},
        {"beyond reach by its bandwidth",
         [](link_record& l) {
             l.settled = false;
             l.beyond_reach = true;
             l.beyond_by_bandwidth = true;
             l.path_share = 0.012;
             l.path_share_needed = 0.05;
         },
         "done", ",  beyond reach: adds about 1.2% of the path's time per byte to hop 1, 5.0% needed"},
        {"beyond reach by its delay",
         [](link_record& l) {
             l.settled = false;
             l.beyond_reach = true;
             l.delay_floor_ms = 0.031;
             l.delay_needed_ms = 0.05;
         },
         "done", ",  beyond reach: its delay cannot narrow below +/-31 us, 50 us needed"},
        {"given up on the cap",
         [](link_record& l) {
             l.settled = false;
             l.probes_needed = 5000;
         },
         "probe_cap", ",  unsettled: narrows too slowly: about 5000 probes a hop would settle it, 1440 allowed"},
        {"too few answers",
         [](link_record& l) {
             l.settled = false;
             l.few_answers = true;
             l.scarce_answers = hop_answers{1, 3, 12};
         },
         "done", ",  too few answers: hop 1 answered 3 of 12 probes"},
        {"open when the budget ran out", [](link_record& l) { l.settled = false; }, "budget",
         ",  unsettled: budget spent"},
        {"open when the rounds ended for no reason of its own", [](link_record& l) { l.settled = false; }, "done",
         ",  unsettled"},
        {"settled at a paced hop", [](link_record& l) { l.paced_ms = 2000; }, "done",
         ",  rate-limited: 1 probe per 2.0 s"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        link_record l = settled_link();
        w.set(l);
        EXPECT_EQ(adaptive_lines(one_link(l, w.stop)),
                  std::string(" 0 198.18.0.1\n |    10 Mb/s [9.9, 10.1],   1.00 ms [0.99, 1.01] (3.20 ms)") + w.words +
                      "\n 1 198.18.1.1\n adaptive: 120 probes in 2.5 sec; as the rounds say\n");
    }
}

// Measured from a later hop, the report opens with the reference hop's host
// line, or a star where it did not answer or was never probed; from hop 1,
// with this host's.
TEST_F(TextReport, TheFirstLineIsTheReferencesOrThisHosts) {
    struct row {
        const char* name;
        bool reference;
        bool probed;
        bool answered;
        const char* first;
    };
    const row rows[] = {
        {"this host", false, false, false, " 0 198.18.0.1\n"},
        {"the reference hop", true, true, true, " 1 198.18.1.1\n"},
        {"a silent reference hop", true, true, false, " 1  *\n"},
        {"no reference hop probed", true, false, false, " 1  *\n"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        run_record r = one_link(settled_link(), "done");
        r.hops[0] = hop_at(2, r2);
        r.hops[0].measured = true;
        r.hops[0].link = settled_link();
        if (w.reference) {
            r.rounds->reference_ttl = 1;
            hop_record ref = w.answered ? hop_at(1, r1) : hop_record{};
            ref.ttl = 1;
            ref.reference = true;
            ref.measured = w.answered;
            if (w.probed)
                r.hops.insert(r.hops.begin(), ref);
        }
        std::string text = adaptive_lines(r);
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), w.first);
        EXPECT_NE(text.find("\n 2 198.18.2.1\n"), std::string::npos) << text;
    }
}

// The ends of an interval are held to what its figure can be, in the link
// line and the document alike: no delay below 0 and no bandwidth below 0,
// the estimate itself as fitted, an end within them as it was.
TEST_F(TextReport, IntervalEndsAreHeldToWhatTheFigureCanBe) {
    struct row {
        const char* name;
        bounds delay, bandwidth;   // value, lo, hi, known
        const char* line;          // the link line up to its round trip
        double delay_lo_s, bandwidth_lo_bps;
    };
    const row rows[] = {
        {"a delay reaching below 0", {0.511, -1.436, 2.527, true}, {10000, 9900, 10100, true},
         " |    10 Mb/s [9.9, 10.1],   511 us [0, 2527]", 0.0, 9.9e6},
        {"a negative delay, wholly below 0", {-0.2, -0.3, -0.1, true}, {10000, 9900, 10100, true},
         " |    10 Mb/s [9.9, 10.1],   -200 us [0, 0]", 0.0, 9.9e6},
        {"a bandwidth reaching below 0", {1, 0.99, 1.01, true}, {10000, -500, 10100, true},
         " |    10 Mb/s [0, 10.1],   1.00 ms [0.99, 1.01]", 0.99e-3, 0.0},
        {"ends within both", {1, 0.99, 1.01, true}, {10000, 9900, 10100, true},
         " |    10 Mb/s [9.9, 10.1],   1.00 ms [0.99, 1.01]", 0.99e-3, 9.9e6},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        link_bounds b;
        b.delay = w.delay;
        b.bandwidth = w.bandwidth;
        link_record l = settled_link();
        l.delay_ms = w.delay.value;
        add_intervals(l, b, 0.95, true, false);
        EXPECT_EQ(adaptive_link_line(l), std::string(w.line) + " (3.20 ms)\n");
        run_record r = one_link(l, "done");
        nlohmann::json a = nlohmann::json::parse(json_document(r))["hops"][0]["link"]["adaptive"];
        EXPECT_EQ(a["delay_lo_s"], w.delay_lo_s);
        EXPECT_EQ(a["bandwidth_lo_bps"], w.bandwidth_lo_bps);
    }
}

}  // namespace
}  // namespace tervalin::testing
