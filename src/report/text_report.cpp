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
            s += alt_route_lines(h.others) + adaptive_link_line(*h.link) + host_line(h);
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
