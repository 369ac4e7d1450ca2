/*
 * Turns a hop's fitted lines and queueing figures into the records that are kept and reported.
 * link_record_of sets a link against the hop_totals of an earlier hop, which totals_of builds;
 * drop_unmeasured and add_intervals then edit that record in place, so they come after it.
 * record_hop gathers slopes and the bottleneck in the path_state, and summary_record_of reads them
 * back, so the hops have to be recorded before the summary is made. Slopes are milliseconds per
 * byte, which makes 8 / slope a rate in kilobits per second.
 */
#include "estimate/figures.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace tervalin {

hop_totals totals_of(const hop_estimate& est, int drops, int npack) {
    hop_totals t;
    t.queue_median_ms = est.queue_median;
    t.queue_upper_ms = est.queue_upper;
    t.loss = npack > 0 ? static_cast<double>(drops) / npack : 0.0;
    return t;
}

std::vector<other_address> others_of(const std::vector<alt_route_entry>& table) {
    std::vector<other_address> others;
    for (const alt_route_entry& e : table)
        others.push_back(other_address{e.addr, e.cnt});
    return others;
}

hop_record hop_record_of(int ttl, const net_addr& addr, std::size_t kept, const std::vector<alt_route_entry>& others,
                         int nrtchange, int probes_sent) {
    hop_record h;
    h.ttl = ttl;
    if (is_set(addr))
        h.host.addr = addr;
    h.host_answers = static_cast<unsigned>(kept);
    h.others = others_of(others);
    h.probes_sent = probes_sent;
    h.probes_answered = static_cast<int>(kept) + nrtchange;
    return h;
}

link_record link_record_of(const hop_estimate& est, int drops, int npack, int maxsize, int links,
                           const hop_totals& from) {
    link_record l;
    l.links = links;
    // What the line shows as "?? b/s" has no value.
    double kbps = est.slope != 0.0 ? 8.0 / est.slope : 0.0;
    // A slope of 0.008 gives 1000 kbps; a zero or negative slope leaves the field without a value.
    if (kbps > 0)
        l.bandwidth_kbps = kbps;
    l.delay_ms = est.offset / 2;
    l.rtt_ms = est.thisoffset;
    l.rtt_largest_ms = est.thisslope * maxsize + est.thisoffset;
    l.queue_median_ms = est.queue_median;
    l.queue_upper_ms = est.queue_upper;
    // The increments are plain differences and go negative when the earlier hop queued more.
    l.queue_median_increment_ms = est.queue_median - from.queue_median_ms;
    l.queue_upper_increment_ms = est.queue_upper - from.queue_upper_ms;
    l.queue_hinge = est.queue_hinge;
    if (est.slope != 0.0) {
        // The queueing delay as the bytes that wait ahead of a probe on this link.
        double bytes = est.queue_median / est.slope;
        // With a median of 2 ms and a maxsize of 1500, a slope of 0.001 gives 2000 bytes and is
        // shown, while 0.002 gives 1000 and is not.
        l.queue_shown = est.queue_median > 1.0 && bytes > maxsize;
        if (est.slope > 0)
            l.queue_bytes = bytes;
    }
    l.probes_lost = drops;
    l.probes_counted = npack;
    // True above one percent: 1 lost of 100 is not shown, 2 of 100 is. The long long constant
    // keeps the product from overflowing int.
    l.loss_shown = npack > 0 && 100LL * drops > npack;
    if (npack > 0) {
        double loss = static_cast<double>(drops) / npack;
        l.loss = loss;
        l.loss_increment = loss - from.loss;
    }
    return l;
}

void drop_unmeasured(link_record& l, const hop_estimate& est) {
    if (!est.own_line) {
        l.bandwidth_kbps.reset();
        l.delay_ms.reset();
        // queue_bytes was divided by the slope, so it goes with it; the queueing times stay, as
        // they come from the samples and not from the line.
        l.queue_bytes.reset();
        l.queue_shown = false;
    }
    if (!est.path_line) {
        l.rtt_ms.reset();
        l.rtt_largest_ms.reset();
    }
}

interval_record interval_record_of(const bounds& b) {
    interval_record i;
    i.known = b.known;
    if (b.known) {
        i.lo = b.lo;
        i.hi = b.hi;
    }
    i.estimate = b.value;
    return i;
}

namespace {

// An interval's ends held at `least` and above; an unbounded end stays so.
interval_record at_least(interval_record i, double least) {
    // Both ends are clamped, so an interval of -3 to -1 held at 0 becomes 0 to 0.
    if (i.lo)
        i.lo = std::max(*i.lo, least);
    if (i.hi)
        i.hi = std::max(*i.hi, least);
    return i;
}

}  // namespace

void add_intervals(link_record& l, const link_bounds& b, double confidence) {
    l.adaptive = true;
    l.bandwidth_kbps_interval = at_least(interval_record_of(b.bandwidth), 0.0);
    l.delay_ms_interval = at_least(interval_record_of(b.delay), 0.0);
    l.confidence = confidence;
}

void record_hop(path_state& path, int ttl, double slope, int links) {
    // The slot keeps the whole slope, not the share per link, and pipe_of sums these slots. A ttl
    // outside the range skips the slot but still competes for the bottleneck.
    if (ttl >= 0 && ttl < 255)
        path.hopinvbandw[ttl] = slope;
    double share = links > 1 ? slope / links : slope;
    if (path.bottleneck == 0.0 || share > path.bottleneck) {
        path.bottleneck = share;
        path.bottleneck_ttl = ttl;
        path.bottleneck_links = links;
    }
}

namespace {

// The pipe of the summary: the larger of the round trip's worth of bytes at
// the bottleneck and twice the largest size times the reported hops' slopes
// over the bottleneck's, plus half the latter; 0 with no slope at all.
int pipe_of(int last_hop, int maxsize, double thisoffset, const path_state& path) {
    double bneck = path.bottleneck;
    if (bneck == 0.0)
        return 0;
    double s = 0.0;
    for (int i = 1; i <= last_hop && i < 255; i++)
        if (path.hopinvbandw[i] > 0)
            s += path.hopinvbandw[i] / bneck;
    // For maxsize 1500, slopes 0.001 and 0.004, bottleneck 0.004 and offset 20, s is 1.25 and sfh
    // 3750; delbw is 5000, stays the larger, and ends at 6875.
    double sfh = 2.0 * maxsize * s;
    double delbw = thisoffset / bneck;
    if (delbw < sfh)
        delbw = sfh;
    delbw += 0.5 * sfh;
    // Converting NaN or an out-of-range double to int is undefined. NaN fails both limit
    // comparisons below, so it needs its own test.
    if (std::isnan(delbw))
        return 0;
    if (delbw >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (delbw <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(delbw);
}

}  // namespace

summary_record summary_record_of(int last_hop, int maxsize, double thisslope, double thisoffset,
                                 const path_state& path) {
    summary_record s;
    s.hops = last_hop;
    s.rtt_ms = thisoffset;
    s.rtt_largest_ms = thisslope * maxsize + thisoffset;
    s.line_pipe_bytes = pipe_of(last_hop, maxsize, thisoffset, path);
    // A pipe without a bottleneck means nothing; the line shows "?? b/s".
    double bneck = path.bottleneck;
    double kbps = bneck != 0.0 ? 8.0 / bneck : 0.0;
    if (kbps > 0) {
        s.bottleneck_kbps = kbps;
        s.bottleneck_ttl = path.bottleneck_ttl;
        s.bottleneck_links = path.bottleneck_links;
        s.pipe_bytes = s.line_pipe_bytes;
    }
    return s;
}

void drop_unmeasured(summary_record& s, bool path_line) {
    if (!path_line) {
        s.rtt_ms.reset();
        s.rtt_largest_ms.reset();
        s.pipe_bytes.reset();
    }
    // Runs even when path_line is true, so a pipe computed without a positive bottleneck is
    // dropped from the line as well.
    s.line_pipe_bytes = s.pipe_bytes;
}

}  // namespace tervalin
