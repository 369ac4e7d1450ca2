// The adaptive report written from records alone: the words each link's
// state gets from the figures behind it, and the host line before the first
// reported hop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/run_record.h"
#include "core/settings.h"
#include "core/state.h"
#include "estimate/figures.h"
#include "hop_setup.h"
#include "report/hop_report.h"
#include "report/json_report.h"
#include "report/state_words.h"
#include "report/svg_report.h"
#include "report/text_report.h"
#include "svg_reading.h"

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
    l.state.state = link_state::settled;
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

// A decision of the state and reason, on the link to hop 1.
link_decision decided(link_state state, state_reason reason) {
    link_decision d;
    d.state = state;
    d.reason = reason;
    d.ttl = 1;
    return d;
}

TEST_F(TextReport, EachStateSaysWhyInItsFigures) {
    struct row {
        const char* name;
        void (*set)(link_decision&);
        const char* words;
    };
    using S = link_state;
    using R = state_reason;
    const row rows[] = {
        {"settled", [](link_decision&) {}, ""},
        {"beyond reach by its bandwidth",
         [](link_decision& d) {
             d = decided(S::beyond_reach, R::adds_too_little);
             d.path_share = 0.012;
             d.share_needed = 0.05;
         },
         ",  beyond reach: adds about 1.2% of the path's time per byte to hop 1, 5.0% needed"},
        // A share just short of what it needs is not printed as equal to it.
        {"beyond reach by its bandwidth, by a hair",
         [](link_decision& d) {
             d = decided(S::beyond_reach, R::adds_too_little);
             d.path_share = 0.11597;
             d.share_needed = 0.11602;
         },
         ",  beyond reach: adds about 11.597% of the path's time per byte to hop 1, 11.602% needed"},
        {"beyond reach by its delay",
         [](link_decision& d) {
             d = decided(S::beyond_reach, R::delay_floor);
             d.delay_floor_ms = 0.029;
             d.delay_needed_ms = 0.025;
         },
         ",  beyond reach: its delay cannot narrow below +/-29 us, 25 us needed"},
        {"beyond reach by its delay, by a hair",
         [](link_decision& d) {
             d = decided(S::beyond_reach, R::delay_floor);
             d.delay_floor_ms = 0.02504;
             d.delay_needed_ms = 0.025;
         },
         ",  beyond reach: its delay cannot narrow below +/-25.04 us, 25.00 us needed"},
        {"beyond reach: projected past ten times the cap",
         [](link_decision& d) {
             d = decided(S::beyond_reach, R::never_narrows);
             d.probes_needed = 7460765.2;
             d.probe_cap = 1440;
             d.bound_base = 1440;
             d.bound_times = 10;
         },
         ",  beyond reach: narrows too slowly: about 7460766 probes a hop would settle it, over 10 times the 1440 allowed"},
        {"beyond reach: projected past ten times the default cap, above a lower one",
         [](link_decision& d) {
             d = decided(S::beyond_reach, R::never_narrows);
             d.probes_needed = 20000;
             d.probe_cap = 90;
             d.bound_base = 1440;
             d.bound_times = 10;
             d.basis = bound_basis::default_cap;
             d.default_count = 32;
         },
         ",  beyond reach: narrows too slowly: about 20000 probes a hop would settle it, over 10 times the 1440 of -q 32"},
        {"beyond reach: projected past any cap",
         [](link_decision& d) {
             d = decided(S::beyond_reach, R::never_narrows);
             d.probes_needed = 2e7;
             d.probe_cap = 9000000;
             d.bound_base = 16777216;
             d.bound_times = 1;
             d.basis = bound_basis::any_cap;
         },
         ",  beyond reach: narrows too slowly: about 20000000 probes a hop would settle it, over the 16777216 any cap allows"},
        {"beyond reach: a spread not seen to narrow",
         [](link_decision& d) {
             d = decided(S::beyond_reach, R::never_narrows);
             d.probes_needed = std::numeric_limits<double>::infinity();
         },
         ",  beyond reach: narrows too slowly: its spread is not seen to narrow"},
        {"given up on the cap, with the -q that would do",
         [](link_decision& d) {
             d = decided(S::unsettled, R::narrows_slowly);
             d.probes_needed = 4999.5;
             d.probe_cap = 1440;
             d.count_needed = 112;
         },
         ",  unsettled: narrows too slowly: about 5000 probes a hop would settle it, 1440 allowed;"
         " -q 112 would allow them"},
        {"given up on a cap set by hand",
         [](link_decision& d) {
             d = decided(S::unsettled, R::narrows_slowly);
             d.probes_needed = 5000;
             d.probe_cap = 1440;
         },
         ",  unsettled: narrows too slowly: about 5000 probes a hop would settle it, 1440 allowed"},
        {"too few answers",
         [](link_decision& d) {
             d = decided(S::few_answers, R::scarce_answers);
             d.answers = hop_answers{1, 3, 12};
         },
         ",  too few answers: hop 1 answered 3 of 12 probes"},
        {"open when the budget ran out", [](link_decision& d) { d = decided(S::unsettled, R::budget); },
         ",  unsettled: budget spent"},
        {"open at the probe cap", [](link_decision& d) { d = decided(S::unsettled, R::probe_cap); },
         ",  unsettled: probe cap reached"},
        {"open when interrupted", [](link_decision& d) { d = decided(S::unsettled, R::interrupted); },
         ",  unsettled: interrupted"},
        {"open when an error ended the run", [](link_decision& d) { d = decided(S::unsettled, R::error); },
         ",  unsettled: stopped by an error"},
        {"open when the rounds ended for no reason of its own", [](link_decision& d) { d = decided(S::unsettled, R::none); },
         ",  unsettled"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        link_record l = settled_link();
        w.set(l.state);
        EXPECT_EQ(state_words(l.state), w.words);
        EXPECT_EQ(adaptive_lines(one_link(l, "done")),
                  std::string(" 0 198.18.0.1\n |    10 Mb/s [9.9, 10.1],   1.00 ms [0.99, 1.01] (3.20 ms)") + w.words +
                      "\n 1 198.18.1.1\n adaptive: 120 probes in 2.5 sec; as the rounds say\n");
    }
    link_record paced = settled_link();
    paced.paced_ms = 2000;
    EXPECT_EQ(adaptive_link_line(paced),
              " |    10 Mb/s [9.9, 10.1],   1.00 ms [0.99, 1.01] (3.20 ms),  rate-limited: 1 probe per 2.0 s\n");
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

// The group of the first element of class cls in svg, up to its end.
std::string group_of(const std::string& svg, const std::string& cls) {
    std::string::size_type at = svg.find("<g class=\"" + cls + "\">");
    if (at == std::string::npos)
        return "";
    return svg.substr(at, svg.find("</g>", at) - at);
}

// An interval's ends read alike in the link line, the document and the
// picture: in the figure's unit and plain notation; an end beyond the bound
// (more than 1000 times the figure) is "?" in the text, null in the
// document and an arrowhead at the axis's end in the picture, as an
// unbounded one is.
TEST_F(TextReport, IntervalEndsReadAlikeInEveryWriter) {
    const double inf = std::numeric_limits<double>::infinity();
    struct row {
        const char* name;
        double bw_lo, bw_hi;          // kbit/s, around 57 Mbit/s
        double delay, d_lo, d_hi;     // ms
        const char* bw_text;          // the picture's bandwidth text
        const char* delay_text;       // and its delay text
        std::optional<double> bw_hi_bps, delay_lo_s, delay_hi_s;
        int bw_arrows;                // arrowheads of the bandwidth whisker
    };
    const row rows[] = {
        {"a wide interval", 34000, 2.34e7, 1, 0.99, 1.01, "57 Mb/s [34, 23400]", "1.00 ms [0.99, 1.01]", 2.34e10,
         0.99e-3, 1.01e-3, 0},
        {"ends beyond the bound", 34000, 6e7, 0.05, 0.01, 1500, "57 Mb/s [34, ?]", "50 us [10, ?]", std::nullopt,
         1e-5, std::nullopt, 1},
        {"unbounded ends", 34000, inf, 0.05, -inf, 0.06, "57 Mb/s [34, ?]", "50 us [?, 60]", std::nullopt,
         std::nullopt, 6e-5, 1},
        {"tiny lower ends", 0.0123, 80000, 5, 0.0000123, 5.1, "57 Mb/s [0, 80]", "5.00 ms [0.00001, 5.1]", 8e7,
         1.23e-8, 5.1e-3, 0},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        link_record l = settled_link();
        l.bandwidth_kbps = 57000;
        l.bandwidth_kbps_interval = interval_record{true, w.bw_lo, w.bw_hi, 57000};
        l.delay_ms = w.delay;
        l.delay_ms_interval = interval_record{true, w.d_lo, w.d_hi, w.delay};
        run_record r = one_link(l, "done");

        std::string line = adaptive_link_line(l);
        std::string bw = w.bw_text, delay = w.delay_text;
        EXPECT_NE(line.find(bw.substr(bw.find('[')) + ","), std::string::npos) << line;
        EXPECT_NE(line.find(delay.substr(delay.find('[')) + " ("), std::string::npos) << line;
        EXPECT_EQ(line.find("e+"), std::string::npos) << line;
        EXPECT_EQ(line.find("e-"), std::string::npos) << line;

        nlohmann::json a = nlohmann::json::parse(json_document(r))["hops"][0]["link"]["adaptive"];
        auto same = [](const nlohmann::json& v, std::optional<double> want) {
            if (!want)
                return v.is_null();
            return v.is_number() && std::fabs(v.get<double>() - *want) <= 1e-9 * std::fabs(*want);
        };
        EXPECT_TRUE(same(a["bandwidth_hi_bps"], w.bw_hi_bps)) << a;
        EXPECT_TRUE(same(a["delay_lo_s"], w.delay_lo_s)) << a;
        EXPECT_TRUE(same(a["delay_hi_s"], w.delay_hi_s)) << a;

        std::string svg = svg_picture({r});
        expect_sound(svg);
        EXPECT_EQ(texts(svg, "bandwidth"), std::vector<std::string>{w.bw_text});
        EXPECT_EQ(texts(svg, "delay"), std::vector<std::string>{w.delay_text});
        EXPECT_EQ(count(group_of(svg, "interval"), "<polyline"), static_cast<std::size_t>(w.bw_arrows));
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
        add_intervals(l, b, 0.95);
        EXPECT_EQ(adaptive_link_line(l), std::string(w.line) + " (3.20 ms)\n");
        run_record r = one_link(l, "done");
        nlohmann::json a = nlohmann::json::parse(json_document(r))["hops"][0]["link"]["adaptive"];
        EXPECT_EQ(a["delay_lo_s"], w.delay_lo_s);
        EXPECT_EQ(a["bandwidth_lo_bps"], w.bandwidth_lo_bps);
    }
}

}  // namespace
}  // namespace tervalin::testing
