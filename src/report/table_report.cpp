/*
 * Turns run records into the closing table of a run of several destinations. Each record first
 * becomes a row through row_of, which settles the row's figures, its two flags and its closing
 * words; destinations_table then only counts the flags, sizes the name column and prints. A row is
 * measured, partial or neither, never both, and the counts rely on that.
 */
#include "report/table_report.h"

#include <algorithm>

#include "core/name_text.h"
#include "report/format.h"

namespace tervalin {

namespace {

// A message of the run without the program's name before it.
std::string without_program(const std::string& message) {
    // Cuts at the first ": " only, so "tervalin: bind: reason" keeps "bind: reason"; a message
    // with no such mark comes back whole.
    std::size_t colon = message.find(": ");
    return colon == std::string::npos ? message : message.substr(colon + 2);
}

}  // namespace

destination_row row_of(const run_record& rec, bool started) {
    destination_row row;
    row.destination = rec.destination_given.value_or("");
    if (rec.destination.addr)
        row.address = addr_text(*rec.destination.addr);
    // Leaves both flags false, so the row counts as not measured.
    if (!started) {
        row.ended = "not started";
        return row;
    }
    // Filled before the rounds are looked at, so a row that ends early below still shows its
    // summary.
    if (rec.summary) {
        row.hops = rec.summary->hops;
        if (rec.summary->rtt_ms)
            row.rtt = fmttime(*rec.summary->rtt_ms);
        if (rec.summary->bottleneck_kbps)
            row.bottleneck = std::string(fmtbw(*rec.summary->bottleneck_kbps)) + " at hop " +
                             std::to_string(rec.summary->bottleneck_ttl);
    }
    // A path is measured when its rounds ran to their end, reached or not;
    // in part when an interrupt or an error ended them.
    if (!rec.rounds) {
        row.ended = rec.error ? without_program(*rec.error) : "not measured";
        return row;
    }
    // An interrupt makes the row partial even when the rounds' own stop is not "error".
    row.measured = rec.rounds->stop != "error" && rec.interrupted_by == 0;
    row.partial = !row.measured;
    std::string how = rec.rounds->stop_text;
    if (rec.rounds->stop == "error" && rec.error)
        how += ": " + without_program(*rec.error);
    // Only complete rounds can tell that a destination was not reached; a partial row keeps just
    // its reason.
    if (!rec.reached && !row.partial)
        how = "not reached; " + how;
    row.ended = how;
    return row;
}

std::string destinations_table(const std::vector<destination_row>& rows) {
    int measured = static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const destination_row& r) { return r.measured; }));
    int partial = static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const destination_row& r) { return r.partial; }));
    std::vector<std::string> names;
    for (const destination_row& r : rows)
        names.push_back(shown_name(r.destination));
    // The heading sets the least width, 11, and the longest name can widen the column to 40 at
    // most.
    std::size_t wide = std::string("destination").size();
    for (const std::string& n : names)
        wide = std::max(wide, n.size());
    wide = std::min<std::size_t>(wide, 40);
    auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    // Columns padded on the right (left for the counts and times); a name
    // longer than its column runs on rather than being cut.
    auto left = [](const std::string& s, std::size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); };
    auto right = [](const std::string& s, std::size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; };
    // The last count is what the other two leave: 5 rows with 3 measured and 1 partial give 1 not
    // measured.
    std::string out = "destinations: " + std::to_string(rows.size()) + ", measured " + std::to_string(measured) +
                      ", partial " + std::to_string(partial) + ", not measured " +
                      std::to_string(static_cast<int>(rows.size()) - measured - partial) + "\n";
    out += " " + left("destination", wide) + "  " + right("hops", 4) + "  " + left("bottleneck", 20) + "  " +
           right("rtt", 9) + "  ended\n";
    for (std::size_t i = 0; i < rows.size(); i++) {
        const destination_row& r = rows[i];
        // Zero hops print as "-", as empty texts do.
        out += " " + left(names[i], wide) + "  " + right(r.hops > 0 ? std::to_string(r.hops) : "-", 4) + "  " +
               left(dash(r.bottleneck), 20) + "  " + right(dash(r.rtt), 9) + "  " + dash(r.ended) + "\n";
    }
    return out;
}

}  // namespace tervalin
