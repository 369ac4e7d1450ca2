// The picture of a run (--svg=FILE) from records made by hand: read back as
// well-formed XML carrying the run's figures as the text report writes
// them, the marks of each kind of link and its legend, the logarithmic
// bandwidth scale and the linear delay scale, and hostile names made
// harmless. With TERVALIN_SVG_DOCS set, every
// picture made is also written there, for the rendering check
// (tests/svg_render_check.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hop_setup.h"
#include "report/svg_report.h"
#include "svg_reading.h"

namespace tervalin::testing {
namespace {

// 2026-05-01 12:00:00 UTC, and a quarter second.
constexpr long long may_day_us = 1777636800LL * 1000000 + 250000;

host_record host(const char* address, const char* name = nullptr) {
    host_record h;
    h.addr = addr(address);
    if (name != nullptr)
        h.name = name;
    return h;
}

hop_record hop(int ttl, host_record h, double kbps, double delay_ms) {
    hop_record r;
    r.ttl = ttl;
    r.measured = true;
    r.host = std::move(h);
    r.link = link_record{};
    r.link->bandwidth_kbps = kbps;
    r.link->delay_ms = delay_ms;
    return r;
}

hop_record star(int ttl) {
    hop_record r;
    r.ttl = ttl;
    return r;
}

// An interval of the adaptive mode; an absent end is unbounded.
interval_record interval(std::optional<double> lo, std::optional<double> hi) {
    interval_record i;
    i.known = true;
    i.lo = lo.value_or(-std::numeric_limits<double>::infinity());
    i.hi = hi.value_or(std::numeric_limits<double>::infinity());
    return i;
}

hop_record adaptive(hop_record h, interval_record bw, interval_record delay, bool settled) {
    h.link->adaptive = true;
    h.link->bandwidth_kbps_interval = bw;
    h.link->delay_ms_interval = delay;
    h.link->confidence = 0.95;
    h.link->state.state = settled ? link_state::settled : link_state::unsettled;
    return h;
}

run_record run_to(const char* given, host_record dest, std::vector<hop_record> hops) {
    run_record r;
    r.arguments = {"-q", "8", given};
    r.start_us = may_day_us;
    r.end_us = may_day_us + 60000000;
    r.destination_given = given;
    r.destination = std::move(dest);
    r.source = host("198.18.0.1", "src");
    r.hops = std::move(hops);
    return r;
}

summary_record summary(int hops, double rtt, double rtt_largest, double neck_kbps, int neck_ttl, int pipe) {
    summary_record s;
    s.hops = hops;
    s.rtt_ms = rtt;
    s.rtt_largest_ms = rtt_largest;
    s.bottleneck_kbps = neck_kbps;
    s.bottleneck_ttl = neck_ttl;
    s.bottleneck_links = 1;
    s.pipe_bytes = pipe;
    return s;
}

// The path of the README's example: 10 Mbit/s and 1 ms, 2 Mbit/s and 5 ms,
// 40 Mbit/s and 0.5 ms, reached.
run_record reached_path() {
    run_record r = run_to("dst.lab.example", host("198.18.3.2", "dst.lab.example"),
                          {hop(1, host("198.18.1.2", "r1"), 9990, 1.0), hop(2, host("198.18.2.2", "r2"), 2005.6, 5.013),
                           hop(3, host("198.18.3.2", "dst"), 39400, 0.5)});
    r.hops[2].reached = true;
    r.reached = true;
    r.summary = summary(3, 13.0, 18.1, 2005.6, 2, 4506);
    return r;
}

// Hop 2 silent: hop 3's link spans both links.
run_record silent_path() {
    run_record r = run_to("198.18.3.1", host("198.18.3.1"),
                          {hop(1, host("198.18.1.1"), 10000, 1), star(2), hop(3, host("198.18.3.1"), 1000, 5)});
    r.hops[2].link->links = 2;
    r.hops[2].reached = true;
    r.reached = true;
    r.summary = summary(3, 12.0, 24.0, 2000, 3, 3000);
    return r;
}

// -f 3: hop 2 measured as the reference of hop 3, in the source's place.
run_record from_hop_3() {
    hop_record ref;
    ref.ttl = 2;
    ref.reference = true;
    ref.measured = true;
    ref.host = host("198.18.2.1", "r2");
    run_record r = run_to("198.18.3.1", host("198.18.3.1"), {ref, hop(3, host("198.18.3.1"), 40000, 0.5)});
    r.hops[1].reached = true;
    r.reached = true;
    r.summary = summary(3, 13.0, 13.8, 40000, 3, 999);
    return r;
}

// A SIGINT in hop 2: hop 1 measured, the partial summary, the error.
run_record interrupted_path() {
    run_record r = run_to("198.18.3.1", host("198.18.3.1"), {hop(1, host("198.18.1.1", "r1"), 10000, 1)});
    r.partial = true;
    r.interrupted_by = SIGINT;
    r.interrupted_at = 2;
    r.error = "tervalin: interrupted at hop 2";
    r.exit_status = 130;
    r.summary = summary(1, 2.0, 3.2, 10000, 1, 2500);
    return r;
}

// The adaptive mode: a settled link, one beyond reach whose interval has
// no upper end and whose hop held its answers back, one unsettled without
// an interval, one with too few answers.
run_record adaptive_path() {
    hop_record beyond = adaptive(hop(2, host("198.18.2.1", "r2"), 2000, 5), interval(1950, std::nullopt),
                                 interval(4.9, 5.1), false);
    beyond.link->state.state = link_state::beyond_reach;
    beyond.link->paced_ms = 2000;
    beyond.link->rate_limited = 7;
    hop_record few = adaptive(hop(4, host("198.18.4.1", "r4"), 400, 0.25), interval(300, 500), interval(0.2, 0.3),
                              false);
    few.link->state.state = link_state::few_answers;
    run_record r = run_to("198.18.4.1", host("198.18.4.1", "r4"),
                          {adaptive(hop(1, host("198.18.1.1", "r1"), 10000, 1), interval(9900, 10100),
                                    interval(0.99, 1.01), true),
                           beyond, adaptive(hop(3, host("198.18.3.1", "r3"), 40000, 0.5), {}, {}, false), few});
    r.adaptive = true;
    r.hops[3].reached = true;
    r.reached = true;
    r.summary = summary(4, 13.5, 20.0, 400, 4, 1200);
    // The closing line gives the whole run's figures, the path MTU search's
    // with the rounds'.
    r.rounds = rounds_record{1224, 75.5, 1234, 95.5, 40, "budget",
                             "budget spent: 1 settled, 1 beyond reach, 2 unsettled", {}, {}, {}};
    return r;
}

// What a picture must show.
struct want {
    std::vector<std::string> titles, hosts, bandwidths, delays, notes, closing, legend;
    std::vector<bool> filled;   // each bandwidth dot, and each delay bar alike
    std::string delay_top;      // the last tick of the delay axis
    std::vector<bool> delay_whiskers;   // each delay bar: with one
    std::size_t intervals = 0;          // of the bandwidth
};

struct picture_case {
    const char* name;
    std::vector<run_record> runs;
    want w;
};

const char* const title_reached = "tervalin to dst.lab.example (198.18.3.2), 2026-05-01 12:00:00 UTC";

std::vector<picture_case> cases() {
    run_record unknown = run_to("nowhere.example", {}, {});
    unknown.error = "tervalin: unknown host nowhere.example";
    unknown.exit_status = 1;
    run_record second = silent_path();
    second.start_us += 90 * 1000000LL;
    return {
        {"reached",
         {reached_path()},
         {{title_reached},
          {"src (198.18.0.1)", "r1 (198.18.1.2)", "r2 (198.18.2.2)", "dst (198.18.3.2)"},
          {"10.0 Mb/s", "2.0 Mb/s", "39 Mb/s"},
          {"1.00 ms", "5.01 ms", "500 us"},
          {"bottleneck"},
          {"3 hops, rtt 13.0 ms (18.1 ms), bottleneck 2.0 Mb/s, pipe 4506 bytes"},
          {"link bandwidth", "link delay, one way", "bottleneck"},
          {true, true, true},
          "10",
          {false, false, false}}},
        {"silent hop",
         {silent_path()},
         {{"tervalin to 198.18.3.1, 2026-05-01 12:00:00 UTC"},
          {"src (198.18.0.1)", "198.18.1.1", "*", "198.18.3.1"},
          {"10 Mb/s", "1.0 Mb/s"},
          {"1.00 ms", "5.00 ms"},
          {"no answer: not measured", "bottleneck, spans 2 links"},
          {"3 hops, rtt 12.0 ms (24.0 ms), bottleneck 2.0 Mb/s, pipe 3000 bytes"},
          {"link bandwidth", "link delay, one way", "bottleneck", "hop not measured"},
          {true, true},
          "5",
          {false, false}}},
        {"from hop 3, hop 2 its reference",
         {from_hop_3()},
         {{"tervalin to 198.18.3.1, 2026-05-01 12:00:00 UTC"},
          {"r2 (198.18.2.1)", "198.18.3.1"},
          {"40 Mb/s"},
          {"500 us"},
          {"reference of the next hop, not reported", "bottleneck"},
          {"3 hops, rtt 13.0 ms (13.8 ms), bottleneck 40 Mb/s, pipe 999 bytes"},
          {"link bandwidth", "link delay, one way", "bottleneck"},
          {true},
          "0.5",
          {false}}},
        {"interrupted",
         {interrupted_path()},
         {{"tervalin to 198.18.3.1, 2026-05-01 12:00:00 UTC"},
          {"src (198.18.0.1)", "r1 (198.18.1.1)"},
          {"10 Mb/s"},
          {"1.00 ms"},
          {"bottleneck"},
          {"partial: 1 hops, rtt 2.00 ms (3.20 ms), bottleneck 10 Mb/s, pipe 2500 bytes",
           "tervalin: interrupted at hop 2"},
          {"link bandwidth", "link delay, one way", "bottleneck"},
          {true},
          "1",
          {false}}},
        {"adaptive",
         {adaptive_path()},
         {{"tervalin to r4 (198.18.4.1), 2026-05-01 12:00:00 UTC"},
          {"src (198.18.0.1)", "r1 (198.18.1.1)", "r2 (198.18.2.1)", "r3 (198.18.3.1)", "r4 (198.18.4.1)"},
          {"10 Mb/s [9.9, 10.1]", "2.0 Mb/s [1.95, ?]", "40 Mb/s [?]", "400 Kb/s [300, 500]"},
          {"1.00 ms [0.99, 1.01]", "5.00 ms [4.9, 5.1]", "500 us [?]", "250 us [200, 300]"},
          {"beyond reach, rate-limited: 1 probe per 2.0 s", "unsettled", "bottleneck, too few answers"},
          {"4 hops, rtt 13.5 ms (20.0 ms), bottleneck 400 Kb/s, pipe 1200 bytes",
           "adaptive: 1234 probes in 95.5 sec; budget spent: 1 settled, 1 beyond reach, 2 unsettled"},
          {"link bandwidth", "link delay, one way", "its interval, 95% confidence", "bottleneck", "unsettled",
           "beyond reach", "too few answers", "rate-limited hop"},
          {true, false, false, false},
          // The 5.00 ms link's interval ends at 5.1 ms: the scale widens to
          // hold its whisker.
          "10",
          {true, true, false, true},
          3}},
        {"several destinations",
         {reached_path(), unknown, second},
         {{title_reached, "tervalin to nowhere.example, 2026-05-01 12:00:00 UTC",
           "tervalin to 198.18.3.1, 2026-05-01 12:01:30 UTC"},
          {"src (198.18.0.1)", "r1 (198.18.1.2)", "r2 (198.18.2.2)", "dst (198.18.3.2)", "src (198.18.0.1)",
           "198.18.1.1", "*", "198.18.3.1"},
          {"10.0 Mb/s", "2.0 Mb/s", "39 Mb/s", "10 Mb/s", "1.0 Mb/s"},
          {"1.00 ms", "5.01 ms", "500 us", "1.00 ms", "5.00 ms"},
          {"bottleneck", "no answer: not measured", "bottleneck, spans 2 links"},
          {"3 hops, rtt 13.0 ms (18.1 ms), bottleneck 2.0 Mb/s, pipe 4506 bytes",
           "tervalin: unknown host nowhere.example",
           "3 hops, rtt 12.0 ms (24.0 ms), bottleneck 2.0 Mb/s, pipe 3000 bytes"},
          {"link bandwidth", "link delay, one way", "bottleneck", "hop not measured"},
          {true, true, true, true, true},
          "10",
          {false, false, false, false, false}}},
    };
}

// Each link's delay as a bar from the delay axis's 0, as long as its
// delay on the scale every panel shares (a link of twice the delay draws a
// bar twice as long, in any panel), tinted or open as its bandwidth dot,
// with a whisker where its interval is known; the axis in milliseconds over
// each panel's table.
void expect_delay_bars(const std::string& svg, const std::vector<run_record>& runs, const want& w) {
    std::vector<double> ms;
    std::size_t tables = 0;
    for (const run_record& r : runs) {
        tables += r.hops.empty() ? 0 : 1;
        for (const hop_record& h : r.hops)
            if (h.link && !h.reference)
                ms.push_back(h.link->delay_ms.value());
    }
    EXPECT_EQ(texts(svg, "delay-axis"), std::vector<std::string>(tables, "delay, one way, ms"));
    std::vector<placed_text> ticks = placed(svg, "delay-tick");
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_EQ(ticks.front().text, "0");
    EXPECT_EQ(ticks.back().text, w.delay_top);
    double zero = ticks.front().x, per_ms = (ticks.back().x - zero) / std::stod(w.delay_top);
    EXPECT_GT(per_ms * std::stod(w.delay_top), 100);
    std::vector<bar> b = bars(svg);
    ASSERT_EQ(b.size(), ms.size());
    std::vector<bool> filled, whiskers;
    for (std::size_t i = 0; i < b.size(); i++) {
        EXPECT_NEAR(b[i].x, zero, 0.05) << i;
        EXPECT_NEAR(b[i].width, ms[i] * per_ms, 0.15) << i;
        filled.push_back(b[i].filled);
        whiskers.push_back(b[i].whisker);
    }
    EXPECT_EQ(filled, w.filled);
    EXPECT_EQ(whiskers, w.delay_whiskers);
}

TEST(SvgPicture, CarriesEachRunsFiguresHostsAndMarks) {
    for (const picture_case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::string svg = svg_picture(c.runs);
        expect_sound(svg);
        const want& w = c.w;
        std::vector<std::string> titles = texts(svg, "title");
        if (c.runs.size() > 1) {
            ASSERT_FALSE(titles.empty());
            EXPECT_EQ(titles.front(), "tervalin: " + std::to_string(c.runs.size()) +
                                          " destinations, 2026-05-01 12:00:00 UTC");
            titles.erase(titles.begin());
        }
        EXPECT_EQ(titles, w.titles);
        EXPECT_EQ(texts(svg, "host"), w.hosts);
        EXPECT_EQ(texts(svg, "bandwidth"), w.bandwidths);
        EXPECT_EQ(texts(svg, "delay"), w.delays);
        EXPECT_EQ(texts(svg, "notes"), w.notes);
        EXPECT_EQ(texts(svg, "closing"), w.closing);
        EXPECT_EQ(legend(svg), w.legend);
        std::vector<bool> filled;
        for (const dot& d : dots(svg))
            filled.push_back(d.filled);
        EXPECT_EQ(filled, w.filled);
        EXPECT_EQ(count(svg, "<g class=\"interval\">"), w.intervals);
        expect_delay_bars(svg, c.runs, w);
        // One picture, titled after its one run or its heading.
        EXPECT_EQ(count(svg, "<svg "), 1u);
        bool partial = c.runs.size() == 1 && c.runs.front().partial;
        EXPECT_EQ(count(svg, ">partial</text>"), partial ? 1u : 0u);
        std::string heading = c.runs.size() > 1 ? texts(svg, "title").front() : w.titles.front();
        EXPECT_NE(svg.find("<title>" + heading + (partial ? ", partial" : "") + "</title>"), std::string::npos);
    }
}

// A destination that did not answer is said once under its panel: by the
// adaptive mode's closing line, with the links it left unmeasured, or by a
// line of its own.
TEST(SvgPicture, ASilentDestinationIsSaidOnce) {
    const std::string words = "the destination did not answer";
    for (bool adaptive : {true, false}) {
        SCOPED_TRACE(adaptive ? "with the closing line" : "without it");
        run_record r = adaptive_path();
        r.hops.pop_back();
        r.reached = false;
        r.summary.reset();
        if (adaptive) {
            r.rounds->stop_text = "2 settled; " + words + "; links beyond hop 3 not measured";
            r.rounds->unmeasured_beyond = 3;
        } else {
            r.rounds.reset();
        }
        std::string svg = svg_picture({r});
        expect_sound(svg);
        EXPECT_EQ(count(svg, words), 1u) << svg;
    }
}

// The bandwidth axis is logarithmic and shared by every panel: a ten times
// faster link stands one decade (the distance between two ticks) further
// right, whatever the panel; the axis widens by whole decades to hold
// figures beyond 1 Kb/s to 10 Gb/s. The delay axis is linear and shared
// too: from 0 to the largest link delay of every panel rounded up to 1, 2
// or 5 times a power of ten, a link of twice the delay drawing a bar twice
// as long whatever the panel; its steps labelled when the labels fit, else
// its ends alone; a delay below 0 a bar of no length, and a mark that it
// lies beyond the axis.
TEST(SvgPicture, BothScalesAreSharedByEveryPanel) {
    struct row {
        const char* name;
        std::vector<double> kbps;   // the links of one path, then another's
        const char* low_tick;       // the bandwidth axis's ends
        const char* high_tick;
        std::vector<double> ms;     // the links' delays
        std::vector<std::string> delay_ticks;   // of one panel
    } rows[] = {
        {"within the axis", {1000, 10000, 100000, 3162.28}, "1 Kb/s", "10 Gb/s", {1, 2, 4, 8},
         {"0", "2", "4", "6", "8", "10"}},
        {"slow and fast, the largest delay a round one", {0.5, 5, 50, 5e7}, "100 b/s", "100 Gb/s",
         {0.025, 0.05, 0.5, 0.1}, {"0", "0.1", "0.2", "0.3", "0.4", "0.5"}},
        {"delays to 2 ms, one below 0", {1000, 10000, 100000, 3162.28}, "1 Kb/s", "10 Gb/s", {0.7, 1.4, -0.05, 1.5},
         {"0", "0.5", "1", "1.5", "2"}},
        {"delays of microseconds", {1000, 10000, 100000, 3162.28}, "1 Kb/s", "10 Gb/s", {0.0002, 0.0004, 0.0008, 0},
         {"0", "0.001"}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<hop_record> hops;
        for (std::size_t i = 0; i < w.kbps.size(); i++)
            hops.push_back(hop(static_cast<int>(i % 2) + 1, host("198.18.1.1"), w.kbps[i], w.ms[i]));
        // Two paths of two links each, in two panels.
        std::vector<run_record> runs = {run_to("a", host("198.18.3.1"), {hops[0], hops[1]}),
                                        run_to("b", host("198.18.3.1"), {hops[2], hops[3]})};
        std::string svg = svg_picture(runs);
        expect_sound(svg);
        std::vector<dot> d = dots(svg);
        ASSERT_EQ(d.size(), 4u);
        std::vector<std::string> ticks = texts(svg, "tick");
        ASSERT_FALSE(ticks.empty());
        EXPECT_EQ(ticks.front(), w.low_tick);
        EXPECT_EQ(ticks.back(), w.high_tick);
        EXPECT_EQ(ticks.size() % 2, 0u);   // the same ticks in both panels
        // Evenly spaced decades (coordinates are written to a tenth).
        double decade =
            (tick_x(svg, w.high_tick) - tick_x(svg, w.low_tick)) / static_cast<double>(ticks.size() / 2 - 1);
        EXPECT_GT(decade, 20);
        EXPECT_NEAR(tick_x(svg, "10 Mb/s") - tick_x(svg, "1 Mb/s"), decade, 0.11);
        // Each where its decade and its share of the next put it; the
        // second panel's on the first one's scale.
        double mbps = tick_x(svg, "1 Mb/s");
        for (std::size_t i = 0; i < 4; i++)
            EXPECT_NEAR(d[i].x, mbps + std::log10(w.kbps[i] / 1000) * decade, 0.15) << i;
        EXPECT_NEAR(d[1].x - d[0].x, decade, 0.15);
        EXPECT_NEAR(d[2].x - d[1].x, decade, 0.15);

        // The same delay ticks over both panels, evenly spaced.
        std::vector<placed_text> dt = placed(svg, "delay-tick");
        std::vector<std::string> both = w.delay_ticks, labels;
        both.insert(both.end(), w.delay_ticks.begin(), w.delay_ticks.end());
        for (const placed_text& t : dt)
            labels.push_back(t.text);
        ASSERT_EQ(labels, both);
        double zero = dt.front().x, top = dt[w.delay_ticks.size() - 1].x;
        double per_ms = (top - zero) / std::stod(w.delay_ticks.back());
        for (std::size_t i = 0; i < dt.size(); i++)
            EXPECT_NEAR(dt[i].x, zero + std::stod(dt[i].text) * per_ms, 0.15) << dt[i].text;
        // The first link's delay is half the second's, in every row.
        std::vector<bar> b = bars(svg);
        ASSERT_EQ(b.size(), 4u);
        EXPECT_NEAR(b[1].width, 2 * b[0].width, 0.2);
        EXPECT_GT(b[0].width, 0.5);
        for (std::size_t i = 0; i < 4; i++) {
            EXPECT_NEAR(b[i].x, zero, 0.05) << i;
            EXPECT_NEAR(b[i].width, std::max(w.ms[i], 0.0) * per_ms, 0.15) << i;
        }
        bool below_zero = *std::min_element(w.ms.begin(), w.ms.end()) < 0;
        EXPECT_EQ(count(svg, "<polygon "), below_zero ? 2u : 0u);   // the mark, and the legend's
        EXPECT_EQ(legend(svg).back() == "beyond the axis", below_zero);
    }
}

// Host names come from the name service, which may hand over any bytes:
// the markup characters become entities, control characters and bytes that
// are not UTF-8 a "?", in the hosts, the title and the command line alike.
TEST(SvgPicture, HostileNamesAreEscaped) {
    const std::string hostile = "r<1>&\"q\" 'a'\x07\x1b[31m\xff\xc0\xaf\xed\xa0\x80.example";
    // Shown as every writer shows a name, then escaped for XML.
    const std::string escaped =
        "r&lt;1&gt;&amp;&quot;q&quot; &apos;a&apos;\\x07\\x1b[31m\\xff\\xc0\\xaf\\xed\\xa0\\x80.example";
    run_record r = reached_path();
    r.hops[1].host.name = hostile;
    r.destination.name = hostile;
    r.arguments = {"-q", "8", hostile};
    std::string svg = svg_picture({r});
    expect_sound(svg);
    // Cut to the column, whole in its tooltip.
    EXPECT_EQ(texts(svg, "host")[2].rfind("r&lt;1&gt;&amp;&quot;q&quot; &apos;a&apos;\\x07\\x1b[31m", 0), 0u);
    EXPECT_NE(svg.find("<title>" + escaped + " (198.18.2.2)</title>"), std::string::npos);
    EXPECT_EQ(texts(svg, "title")[0], "tervalin to " + escaped + " (198.18.3.2), 2026-05-01 12:00:00 UTC");
    EXPECT_NE(svg.find(">tervalin -q 8 " + escaped + "</text>"), std::string::npos);
    for (char c : std::string("\x07\x1b\xff\xc0"))
        EXPECT_EQ(svg.find(c), std::string::npos) << static_cast<int>(static_cast<unsigned char>(c));

    // A long name is cut, whole in its tooltip, never inside a character.
    std::string longer;
    for (int i = 0; i < 20; i++)
        longer += "\xc3\xa9t\xc3\xa9";   // "été"
    r.hops[1].host.name = longer;
    svg = svg_picture({r});
    expect_sound(svg);
    std::string shown = texts(svg, "host")[2];
    EXPECT_EQ(shown.substr(shown.size() - 3), "...");
    EXPECT_EQ(shown, longer.substr(0, shown.size() - 3) + "...");
    EXPECT_NE(svg.find("<title>" + longer + " (198.18.2.2)</title>"), std::string::npos);
}

TEST(SvgText, EscapesMarkupAndReplacesWhatXmlCannotHold) {
    struct row {
        const char* name;
        std::string in, out;
    } rows[] = {
        {"plain", "r1.lab.example", "r1.lab.example"},
        {"markup", "<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;"},
        {"blanks", "a\tb\nc\rd", "a b c d"},
        {"controls", std::string("a\0b\x01\x1f\x7f", 6), "a?b???"},
        {"C1 control", "a\xc2\x85z", "a?z"},
        {"accents, arrow, antenna", "\xc3\xa9t\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x93\xa1",
         "\xc3\xa9t\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x93\xa1"},
        {"stray bytes", "a\x80z\xfe", "a?z?"},
        {"overlong", "\xc0\xaf\xe0\x80\xaf", "?????"},
        {"surrogate", "\xed\xa0\x80", "???"},
        {"cut short", "ab\xe2\x86", "ab??"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "????"},
        {"non-characters", "\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd", "??\xef\xbf\xbd"},
    };
    for (const row& r : rows)
        EXPECT_EQ(xml_text(r.in), r.out) << r.name;
}

}  // namespace
}  // namespace tervalin::testing
