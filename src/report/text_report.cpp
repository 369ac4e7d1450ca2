#include "report/text_report.h"

#include <cstdio>

#include "core/addr.h"
#include "report/format.h"
#include "report/hop_report.h"
#include "report/hostname.h"

namespace tervalin {

namespace {

// The host line of a hop that answered: '?' after its number when other
// addresses answered it too, and what it adds for a hop that paths of
// several destinations share, measured once for all of them.
std::string host_line(const hop_record& h) {
    char flag = h.probes_answered > static_cast<int>(h.host_answers) ? '?' : ' ';
    std::string s = host_text(h.ttl, flag, h.host.addr.value_or(net_addr{}), h.host.name);
    if (h.paths > 1)
        s += "  (shared by " + std::to_string(h.paths) + " paths)";
    return s + "\n";
}

// What an open link's line says when the run stopped before it settled.
std::string unsettled_why(const std::string& stop) {
    if (stop == "budget")
        return "budget spent";
    if (stop == "probe_cap")
        return "probe cap reached";
    if (stop == "interrupted")
        return "interrupted";
    if (stop == "error")
        return "stopped by an error";
    return "";
}

// The reason a link was given up on the probe cap, in figures: the probes a
// hop it would need at the rate its figures narrow, against the cap.
std::string cap_why(int probes_needed, int probe_cap) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "narrows too slowly: about %d probes a hop would settle it, %d allowed",
                  probes_needed, probe_cap);
    return buf;
}

// The reason a link was given up as beyond reach, in figures: the share of
// the path's time per byte it adds, or its delay's floor, against what it
// would need.
std::string beyond_why(const link_record& l, int ttl) {
    char buf[160];
    if (l.beyond_by_bandwidth)
        std::snprintf(buf, sizeof buf, "adds about %.1f%% of the path's time per byte to hop %d, %.1f%% needed",
                      100 * l.path_share, ttl, 100 * l.path_share_needed);
    else
        std::snprintf(buf, sizeof buf, "its delay cannot narrow below +/-%.0f us, %.0f us needed",
                      1000 * l.delay_floor_ms, 1000 * l.delay_needed_ms);
    return buf;
}

// The answers of the hop that left a link with too few of them.
std::string few_answers_why(const hop_answers& a) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "hop %d answered %d of %d probes", a.ttl, a.answered, a.counted);
    return buf;
}

// Why a link's line says it is not settled; empty when it is.
std::string why_of(const hop_record& h, const rounds_record& rounds) {
    const link_record& l = *h.link;
    if (l.settled)
        return "";
    if (l.beyond_reach)
        return beyond_why(l, h.ttl);
    if (l.few_answers)
        return l.scarce_answers ? few_answers_why(*l.scarce_answers) : "";
    if (l.probes_needed)
        return cap_why(*l.probes_needed, rounds.probe_cap);
    return unsettled_why(rounds.stop);
}

// The host line before the first reported hop: the reference hop's, a
// star when it did not answer, or this host's.
std::string first_line(const run_record& rec, const rounds_record& rounds) {
    if (!rounds.reference_ttl)
        return source_line(rec.source);
    for (const hop_record& h : rec.hops)
        if (h.reference && h.host.addr)
            return host_line(h);
    return star_line(*rounds.reference_ttl) + "\n";
}

}  // namespace

std::string source_line(const host_record& source) {
    return host_text(0, ' ', source.addr.value_or(net_addr{}), source.name) + "\n";
}

std::string hop_lines(const hop_record& h) {
    if (h.reference)
        return (h.measured ? alt_route_lines(h.others) : "") + (h.host.addr ? host_line(h) : star_line(h.ttl) + "\n");
    if (!h.link)
        return star_line(h.ttl) + "\n";
    return alt_route_lines(h.others) + link_line(*h.link) + host_line(h);
}

std::string adaptive_lines(const run_record& rec) {
    static const rounds_record none;
    const rounds_record& rounds = rec.rounds ? *rec.rounds : none;
    std::string s = first_line(rec, rounds);
    for (const hop_record& h : rec.hops) {
        if (h.reference)
            continue;
        if (h.link)
            s += alt_route_lines(h.others) + adaptive_link_line(*h.link, why_of(h, rounds)) + host_line(h);
        else
            s += star_line(h.ttl) + "\n";
    }
    if (rec.summary)
        s += (rec.partial ? "partial: " : "") + summary_line(*rec.summary);
    char line[160];
    std::snprintf(line, sizeof line, " adaptive: %d probes in %s; %s\n", rounds.total_probes,
                  fmttime(rounds.total_s * 1000), rounds.stop_text.c_str());
    return s + line;
}

}  // namespace tervalin
