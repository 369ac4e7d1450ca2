/*
 * Puts a run's probe method into words for the report's header. choice_words goes through the asks
 * in order and gathers what each method passed over showed, and method_lines joins that to the
 * text of flow_words.
 */
#include "report/method_words.h"

#include <cstdio>

namespace tervalin {

const char* method_title(probe_method m) {
    switch (m) {
    case probe_method::icmp: return "ICMP echo";
    case probe_method::tcp: return "TCP SYN";
    default: return "UDP";
    }
}

std::string flow_words(const method_record& m) {
    char line[96];
    // source_port is the echo identifier for ICMP. The braces widen the values to the unsigned
    // that %u needs and would not compile if that lost bits.
    if (m.method == probe_method::icmp)
        std::snprintf(line, sizeof line, "ICMP echo, identifier %u", unsigned{m.source_port});
    else
        std::snprintf(line, sizeof line, "%s ports %u to %u", m.method == probe_method::tcp ? "TCP" : "UDP",
                      unsigned{m.source_port}, unsigned{m.port});
    return line;
}

namespace {

// What one ask's answers say of the destination, for a method passed over
// that went out.
std::string passed_over(const method_ask& a) {
    char counts[48];
    std::snprintf(counts, sizeof counts, " (%d of %d answered)", a.answered, a.asked);
    switch (a.method) {
    case probe_method::icmp:
        return a.answered == 0 ? "does not answer ICMP echo" : std::string("answers some echo requests") + counts;
    case probe_method::tcp:
        return a.answered == 0 ? "does not answer TCP SYN" : std::string("answers some SYNs") + counts;
    default:
        return a.answered == 0 ? "does not answer UDP" : std::string("limits its port unreachables") + counts;
    }
}

}  // namespace

std::string choice_words(const method_record& m) {
    if (!m.chosen)
        return "";
    std::string why;
    bool answered = false;
    bool of_destination = false;   // the words so far end with the destination's
    for (const method_ask& a : m.asks) {
        answered = answered || a.answered > 0;
        // The chosen method needs no excuse, so the list ends at it. answered is set before this,
        // so that its answers count in the test after the loop.
        if (a.method == m.method && a.answered > 0)
            break;
        if (!why.empty())
            why += ", ";
        // A method none of whose asks could be sent says nothing of the
        // destination.
        if (a.asked == 0) {
            why += std::string(method_title(a.method)) + " could not be sent";
            of_destination = false;
            continue;
        }
        // UDP with 6 of 8 answered, then silent ICMP, then TCP chosen gives "the destination
        // limits its port unreachables (6 of 8 answered), does not answer ICMP echo": the subject
        // is named once, and again only after a method that could not be sent.
        why += (of_destination ? "" : "the destination ") + passed_over(a);
        of_destination = true;
    }
    // Replaces all the words gathered, and covers an empty list of asks too.
    if (!answered)
        return "the destination answered no method asked";
    return why;
}

std::string method_lines(const method_record& m, bool adaptive) {
    std::string why = choice_words(m);
    if (adaptive) {
        std::string lines = " adaptive: one flow, " + flow_words(m) + "\n";
        if (!why.empty())
            lines += std::string(" adaptive: probing by ") + method_title(m.method) + ": " + why + "\n";
        return lines;
    }
    if (m.method == probe_method::udp && !m.one_flow)
        return "";
    return " one flow, " + flow_words(m) + "\n";
}

}  // namespace tervalin
