/*
 * Turns the figures of the walk, the adaptive mode and the MTU search into report records. Each
 * function fills a fresh record, except add_intervals, which extends a link record already made. A
 * figure that has no meaning is left at the record's default instead of being written as a
 * measured value. totals_of gives the baseline that link_record_of subtracts for the link after
 * that hop.
 */
#include "run/records.h"

namespace tervalin {

hop_totals totals_of(const hop_estimate& est, int drops, int npack) {
    hop_totals t;
    t.queue_median_ms = est.queue_median;
    t.queue_upper_ms = est.queue_upper;
    // With no probes the loss is 0, which avoids dividing by zero; 3 drops of 12 give 0.25.
    t.loss = npack > 0 ? static_cast<double>(drops) / npack : 0.0;
    return t;
}

hop_record hop_record_of(int ttl, const net_addr& addr, std::optional<std::string> name, std::size_t kept,
                         const std::vector<alt_route_entry>& others, int nrtchange, int probes_sent) {
    hop_record h;
    h.ttl = ttl;
    // Without an address the name is dropped too, even if one was passed.
    if (is_set(addr)) {
        h.host.addr = addr;
        h.host.name = std::move(name);
    }
    h.host_answers = static_cast<unsigned>(kept);
    for (const alt_route_entry& e : others)
        h.others.push_back(other_address{e.addr, e.cnt});
    h.probes_sent = probes_sent;
    // Counts with nrtchange, not the size of others, since that list can be shorter: 9 kept and 3
    // from elsewhere make 12 answered.
    h.probes_answered = static_cast<int>(kept) + nrtchange;
    return h;
}

link_record link_record_of(const link_figures& f, const hop_estimate& est, const hop_totals& from) {
    link_record l;
    l.links = f.links;
    // What link_line shows as "?? b/s" has no value.
    if (f.bandwidth_kbps > 0)
        l.bandwidth_kbps = f.bandwidth_kbps;
    l.delay_ms = f.delay_ms;
    l.rtt_ms = est.thisoffset;
    l.rtt_largest_ms = f.rtt_ms;
    l.queue_median_ms = f.queue_ms;
    l.queue_upper_ms = est.queue_upper;
    // Plain differences, not clamped: a hop that queued less than the one before gives a negative
    // increment.
    l.queue_median_increment_ms = f.queue_ms - from.queue_median_ms;
    l.queue_upper_increment_ms = est.queue_upper - from.queue_upper_ms;
    if (est.slope > 0)
        l.queue_bytes = f.queue_bytes;
    // Loss needs at least one probe. With 2 drops of 20 and 0.04 at the hop before, loss is 0.1
    // and the increment 0.06.
    if (f.npack > 0) {
        double loss = static_cast<double>(f.drops) / f.npack;
        l.loss = loss;
        l.loss_increment = loss - from.loss;
    }
    return l;
}

namespace {

interval_record interval_of(const bounds& b) {
    interval_record i;
    i.known = b.known;
    if (b.known) {
        i.lo = b.lo;
        i.hi = b.hi;
    }
    return i;
}

}  // namespace

void add_intervals(link_record& l, const link_bounds& b, double confidence, bool settled, bool beyond_reach) {
    l.adaptive = true;
    l.bandwidth_kbps_interval = interval_of(b.bandwidth);
    l.delay_ms_interval = interval_of(b.delay);
    l.confidence = confidence;
    l.settled = settled;
    l.beyond_reach = beyond_reach;
}

summary_record summary_record_of(const path_figures& f, const path_state& path) {
    summary_record s;
    s.hops = f.hops;
    s.rtt_ms = f.rtt_ms;
    s.rtt_largest_ms = f.rtt_largest_ms;
    // A pipe without a bottleneck means nothing; the line shows "?? b/s".
    if (f.bottleneck_kbps > 0) {
        s.bottleneck_kbps = f.bottleneck_kbps;
        s.bottleneck_ttl = path.bottleneck_ttl;
        s.bottleneck_links = path.bottleneck_links;
        s.pipe_bytes = f.pipe_bytes;
    }
    return s;
}

mtu_record mtu_record_of(const mtu_result& m, const std::optional<std::string>& limit_name) {
    mtu_record r;
    r.probes = m.probes;
    r.finished = !m.interrupted && !m.error.raised();
    // An interrupted or failed search keeps just its probe count; size and limit stay unset.
    if (!r.finished)
        return r;
    r.found = m.found;
    r.size = m.mtu;
    // The size is recorded even when found is false, but then no limit is named.
    if (!m.found)
        return r;
    if (m.limit == mtu_limit::local) {
        r.limited_at = mtu_record::limit::local;
    } else if (m.limit == mtu_limit::unknown) {
        r.limited_at = mtu_record::limit::unknown;
    } else {
        r.limited_at = mtu_record::limit::router;
        r.router.addr = m.limithost;
        r.router.name = limit_name;
    }
    return r;
}

}  // namespace tervalin
