/*
 * Turns a run_record into JSON text. Small converters at the top bring one value to its JSON form,
 * with null for a value that is absent, and a builder for each part of the record puts them
 * together. document_of calls the builders and joins their results, and the two public writers
 * dump the same tree, either indented or on one line. The keys come out in the order they are
 * written here, because ordered_json keeps insertion order. The functions only read the record and
 * share no state.
 */
#include "report/json_report.h"

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/addr.h"
#include "core/name_text.h"
#include "report/interval_ends.h"

namespace tervalin {

namespace {

using json = nlohmann::ordered_json;

// A number, or null when there is none or it is not finite (an unbounded
// interval end). Nine significant digits, far more than any figure holds
// (the clock reads microseconds), so that 0.005 reads as such and not as
// 0.004999999999999999.
json number(std::optional<double> v, double scale = 1.0) {
    // The scaled value is tested, not the input alone, so a finite figure whose product overflows
    // gives null as well; JSON has no way to write infinity or NaN.
    if (!v || !std::isfinite(*v * scale))
        return nullptr;
    char buf[32];
    // 12.3456789012 ms with scale 1e-3 is printed as "0.0123456789", and strtod reads that back,
    // so that the document holds a number and not a string. Both calls follow the same locale, so
    // a decimal comma would be read as it was written.
    std::snprintf(buf, sizeof buf, "%.9g", *v * scale);
    return std::strtod(buf, nullptr);
}

// Units: the records keep milliseconds and kilobits per second.
json seconds(std::optional<double> ms) { return number(ms, 1e-3); }
json bps(std::optional<double> kbps) { return number(kbps, 1e3); }

// A null pointer cannot be made into a string, so it is caught here. The words go in unchanged,
// without the shortening or escaping that name() leaves to shown_name.
json text(const char* s) { return s != nullptr ? json(s) : json(nullptr); }

// A host's name, or a destination or source as given, as every writer
// shows it (shown_name): valid UTF-8 without a control character, cut
// when longer than a domain name can be; null when there is none.
json name(const std::optional<std::string>& s) { return s ? json(shown_name(*s)) : json(nullptr); }
// Without this overload a const char* would convert to the optional string above, and a null
// pointer would then be used to build a std::string.
json name(const char* s) { return s != nullptr ? json(shown_name(s)) : json(nullptr); }

// The words of the command line, as shown_text shows them: the
// destination's name among them is shown as its own field is.
json words(const std::vector<std::string>& arguments) {
    // Made as an array from the start: a default json is null, and a run without arguments would
    // then read as null and not as [].
    json out = json::array();
    for (const std::string& a : arguments)
        out.push_back(shown_text(a));
    return out;
}

json address(const std::optional<net_addr>& a) { return a ? json(addr_text(*a)) : json(nullptr); }

// Null when the run has no settings. The type of service is read from the run record itself, all
// the other fields from its settings.
json settings_of(const run_record& r) {
    if (!r.settings)
        return nullptr;
    const run_settings& s = *r.settings;
    return json{
        {"probes_per_size", s.nprobes},
        {"sizes", s.nsizes},
        {"largest_size_bytes", s.maxsize},
        {"smallest_size_bytes", s.minsize},
        {"first_hop", s.min_ttl},
        {"last_hop", s.max_ttl},
        {"pause_s", s.intersampletime / 1000},
        {"wait_s", s.waittime},
        {"port", s.port},
        {"tos", r.tos},
        {"dont_fragment", s.probeflag != 0},
        {"numeric", s.nflag > 0},
        {"source", name(s.source)},
        {"trace_file", text(s.debugname)},
        {"verbose", s.verbose},
        {"fit", s.alternate_fit},
        {"fit_locality_ratio", s.fit_locality},
        {"fit_spacing_ratio", s.fit_spacing},
        {"fastest_kept", s.probefilter},
        {"average_of", s.average_probes},
        {"adaptive", s.adaptive},
        {"precision_ratio", s.precision},
        {"confidence_ratio", s.confidence},
        {"budget_s", s.budget},
    };
}

// The object is there even when nothing is known of the host: each field is null on its own, so a
// given name can stand beside a null address.
json host_of(const std::optional<std::string>& given, const host_record& h) {
    return json{{"given", name(given)}, {"address", address(h.addr)}, {"name", name(h.name)}};
}

// A null pointer for a value not listed here; text() makes it a JSON null.
const char* limit_text(mtu_record::limit l) {
    switch (l) {
    case mtu_record::limit::local: return "local";
    case mtu_record::limit::router: return "router";
    case mtu_record::limit::unknown: return "unknown";
    default: return nullptr;
    }
}

json mtu_of(const std::optional<mtu_record>& m) {
    if (!m)
        return nullptr;
    // Stays null unless the limit is at a router, whatever the record's router field holds.
    json router = nullptr;
    if (m->limited_at == mtu_record::limit::router)
        router = json{{"address", address(m->router.addr)}, {"name", name(m->router.name)}};
    return json{
        {"finished", m->finished},
        {"found", m->found},
        {"size_bytes", m->size ? json(*m->size) : json(nullptr)},
        {"limited_at", text(limit_text(m->limited_at))},
        {"router", router},
        {"probes", m->probes},
    };
}

json method_of(const std::optional<method_record>& m) {
    if (!m)
        return nullptr;
    json asks = json::array();
    for (const method_ask& a : m->asks)
        asks.push_back(json{{"method", method_name(a.method)}, {"asked", a.asked}, {"answered", a.answered}});
    // For ICMP the record's source_port field carries the echo identifier. With a value of 4321
    // there, an ICMP run has identifier 4321 and both ports null, and a UDP or TCP run has
    // source_port 4321 and identifier null.
    bool icmp = m->method == probe_method::icmp;
    return json{
        {"name", method_name(m->method)},
        {"port", icmp ? json(nullptr) : json(m->port)},
        {"source_port", icmp ? json(nullptr) : json(m->source_port)},
        {"identifier", icmp ? json(m->source_port) : json(nullptr)},
        {"one_flow", m->one_flow},
        {"chosen", m->chosen},
        {"asks", asks},
    };
}

json sizes_of(const std::optional<sizes_record>& s) {
    if (!s)
        return nullptr;
    return json{
        {"count", s->count},
        {"smallest_bytes", s->smallest},
        {"largest_bytes", s->largest},
        {"step_bytes", s->step},
        {"probes_per_size", s->probes_per_size},
    };
}

// An interval end as the text shows it: null where it shows "?".
json interval_end(const shown_ends& e, std::optional<double> v, double scale) {
    // v is to be one of e's own ends, already cut to what is shown; an end left out there comes
    // here without a value and gives null.
    return e.known ? number(v, scale) : json(nullptr);
}

json link_of(const std::optional<link_record>& l) {
    if (!l)
        return nullptr;
    json adaptive = nullptr;
    // The ends are judged beside the same figure as the link's own fields below. With a bandwidth
    // of 100000 kbit/s the limit is 1000 times that, 1e8, so an upper end of 2e8 is null while a
    // lower end of 90000 goes out as 90000000 bit/s.
    shown_ends bw = bandwidth_ends(l->bandwidth_kbps_interval, l->bandwidth_kbps);
    shown_ends delay = delay_ends(l->delay_ms_interval, l->delay_ms);
    // Null for a link not measured adaptively. The step that adds probes_needed tests the flag
    // again, because subscripting a null json by a key turns it into an object, and such a link
    // would then show one with that key alone.
    if (l->adaptive)
        adaptive = json{
            {"bandwidth_lo_bps", interval_end(bw, bw.lo, 1e3)},
            {"bandwidth_hi_bps", interval_end(bw, bw.hi, 1e3)},
            {"delay_lo_s", interval_end(delay, delay.lo, 1e-3)},
            {"delay_hi_s", interval_end(delay, delay.hi, 1e-3)},
            {"confidence_ratio", l->confidence},
            {"settled", l->state.settled()},
            {"beyond_reach", l->state.beyond_reach()},
            {"few_answers", l->state.few_answers()},
            {"paced_interval_s", seconds(l->paced_ms)},
            {"probes_rate_limited", l->rate_limited},
        };
    // Given up on the cap: the probes the projection says a hop would need,
    // as the line gives them.
    if (l->adaptive && l->state.reason == state_reason::narrows_slowly)
        adaptive["probes_needed"] = static_cast<long long>(std::ceil(l->state.probes_needed));
    // A figure the record lacks keeps its key with null, so a reader finds the same fields for
    // each link. 2.5 ms goes out as 0.0025 s, 1544 kbit/s as 1544000 bit/s.
    return json{
        {"links", l->links},
        {"bandwidth_bps", bps(l->bandwidth_kbps)},
        {"delay_s", seconds(l->delay_ms)},
        {"rtt_s", seconds(l->rtt_ms)},
        {"rtt_largest_s", seconds(l->rtt_largest_ms)},
        {"queue_median_s", seconds(l->queue_median_ms)},
        {"queue_upper_quartile_s", seconds(l->queue_upper_ms)},
        {"queue_median_increment_s", seconds(l->queue_median_increment_ms)},
        {"queue_upper_quartile_increment_s", seconds(l->queue_upper_increment_ms)},
        {"queue_median_bytes", number(l->queue_bytes)},
        {"loss_ratio", number(l->loss)},
        {"loss_increment_ratio", number(l->loss_increment)},
        {"adaptive", adaptive},
    };
}

// "answered" follows from the host having an address, not from the count of answered probes. A
// silent hop still gives an object, with its address and name null.
json hop_of(const hop_record& h) {
    json others = json::array();
    for (const other_address& o : h.others)
        others.push_back(json{{"address", addr_text(o.addr)}, {"answers", o.count}});
    json j{
        {"ttl", h.ttl},
        {"reference", h.reference},
        {"answered", h.host.addr.has_value()},
        {"measured", h.measured},
        {"reached", h.reached},
        {"address", address(h.host.addr)},
        {"name", name(h.host.name)},
        {"answers_from_address", h.host_answers},
        {"other_addresses", others},
        {"probes_sent", h.probes_sent},
        {"probes_answered", h.probes_answered},
        {"link", link_of(h.link)},
    };
    // Unlike a missing figure, which is null, this key is left out altogether unless the hop has
    // more than one path.
    if (h.paths > 1)
        j["shared_paths"] = h.paths;
    return j;
}

json signal_name(int sig) {
    if (sig == 0)
        return nullptr;
    if (sig == SIGINT)
        return "SIGINT";
    if (sig == SIGTERM)
        return "SIGTERM";
    // A signal without a name above is given by its number: SIGHUP, which is 1, reads "signal 1".
    return "signal " + std::to_string(sig);
}

json summary_of(const run_record& r) {
    const std::optional<summary_record>& s = r.summary;
    // The interrupt is tested before the error, so a run with both gives "interrupt" as its
    // reason; the message still stands in the document's own error field.
    bool interrupted = r.interrupted_by != 0;
    json reason = nullptr;
    if (interrupted)
        reason = "interrupt";
    else if (r.error)
        reason = "error";
    json rounds = nullptr;
    if (r.rounds)
        rounds = json{
            {"probes_sent", r.rounds->probes_sent},
            {"time_s", number(r.rounds->elapsed_s)},
            {"rounds", r.rounds->rounds},
            {"stop_reason", r.rounds->stop},
            {"stop_text", r.rounds->stop_text},
            {"silent_from_ttl", r.rounds->silent_from ? json(*r.rounds->silent_from) : json(nullptr)},
            {"silent_to_ttl", r.rounds->silent_to ? json(*r.rounds->silent_to) : json(nullptr)},
            {"total_probes_sent", r.rounds->total_probes},
            {"total_time_s", number(r.rounds->total_s)},
            {"unmeasured_beyond_ttl",
             r.rounds->unmeasured_beyond ? json(*r.rounds->unmeasured_beyond) : json(nullptr)},
        };
    // Wraps each summary figure so that it is null when the run has no summary, and the optional
    // is not read while empty. It takes any callable because each lambda passed has a type of its
    // own.
    auto figure = [&s](auto get) -> json { return s ? get(*s) : json(nullptr); };
    // reached, partial and the signal come from the run itself and are there without a summary.
    // cut_short is true just when a reason was set above, so the two cannot disagree.
    return json{
        {"reached", r.reached},
        {"partial", r.partial},
        {"hops", figure([](const summary_record& x) { return json(x.hops); })},
        {"rtt_s", figure([](const summary_record& x) { return seconds(x.rtt_ms); })},
        {"rtt_largest_s", figure([](const summary_record& x) { return seconds(x.rtt_largest_ms); })},
        {"bottleneck_bandwidth_bps", figure([](const summary_record& x) { return bps(x.bottleneck_kbps); })},
        {"bottleneck_hop",
         figure([](const summary_record& x) { return x.bottleneck_ttl > 0 ? json(x.bottleneck_ttl) : json(nullptr); })},
        {"bottleneck_links",
         figure([](const summary_record& x) {
             // A count of links means nothing without its hop, so it is null under the same test
             // as bottleneck_hop.
             return x.bottleneck_ttl > 0 ? json(x.bottleneck_links) : json(nullptr);
         })},
        {"pipe_bytes",
         figure([](const summary_record& x) { return x.pipe_bytes ? json(*x.pipe_bytes) : json(nullptr); })},
        {"cut_short", reason != nullptr},
        {"cut_short_reason", reason},
        {"signal", signal_name(r.interrupted_by)},
        {"interrupted_at_hop", r.interrupted_at > 0 ? json(r.interrupted_at) : json(nullptr)},
        {"adaptive", rounds},
    };
}

}  // namespace

std::string rfc3339(long long us) {
    long long sec = us / 1000000, frac = us % 1000000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder.
    // -250000 us gives 0 s and -250000; one second is borrowed, which makes -1 s and 750000:
    // 1969-12-31T23:59:59.750000Z.
    if (frac < 0) {
        sec -= 1;
        frac += 1000000;
    }
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    // UTC, as the Z at the end of the text says; a local time here would make that letter wrong.
    // The _r form fills the caller's tm and not a buffer shared by the process.
    gmtime_r(&t, &tm);
    char buf[80];
    // tm_year counts from 1900 and tm_mon from 0. The fraction is padded to six digits, so 250 us
    // reads .000250 and not .250.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

namespace {

// Builds the tree both writers dump, so a field added here appears in both forms. The exit status
// stands under "run" for every run and again in "error" when there is one.
json document_of(const run_record& r) {
    json hops = json::array();
    for (const hop_record& h : r.hops)
        hops.push_back(hop_of(h));
    json doc = {
        {"format_version", json_format_version},
        {"run",
         json{
             {"tool", "tervalin"},
             {"version", tool_version()},
             {"clock", clock_source()},
             {"arguments", words(r.arguments)},
             {"start_time", rfc3339(r.start_us)},
             {"end_time", rfc3339(r.end_us)},
             {"duration_s", number(static_cast<double>(r.end_us - r.start_us) / 1e6)},
             {"mode", r.settings ? json(r.adaptive ? "adaptive" : "default") : json(nullptr)},
             {"settings", settings_of(r)},
             {"exit_status", r.exit_status},
         }},
        {"destination", host_of(r.destination_given, r.destination)},
        {"source", host_of(r.source_given, r.source)},
        {"probe_method", method_of(r.method)},
        {"mtu", mtu_of(r.mtu)},
        {"probe_sizes", sizes_of(r.sizes)},
        {"hops", hops},
        {"summary", summary_of(r)},
        {"error", r.error ? json{{"message", *r.error}, {"status", r.exit_status}} : json(nullptr)},
        {"ignored_answers", r.ignored_answers},
    };
    return doc;
}

}  // namespace

// Replace keeps a name or message that is not valid UTF-8 (a reverse lookup
// may give any bytes) from ending the run with an exception.
std::string json_document(const run_record& r) {
    return document_of(r).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string json_line(const run_record& r) {
    // An indent of -1 puts no line breaks between fields, and a line end inside a string is
    // escaped, so the one added here is the only one in the output.
    return document_of(r).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tervalin
