/*
 * Turns numbers and text into the strings of SVG markup that the rest of the picture is assembled
 * from. Text goes through xml_text on its way into an element and numbers through px, while
 * colours and extra attributes are inserted as they are. kind_of reduces a link record to a kind,
 * look_of gives that kind its colour, fill, dashes and note, and the whisker functions draw with
 * that look. No function keeps state, so call order matters only in the caller's output, where
 * later elements paint over earlier ones.
 */
#include "report/svg_parts.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/name_text.h"
#include "report/svg_report.h"

namespace tervalin {

namespace {

// Control characters (C0, DEL, C1) and the two non-characters XML forbids.
bool unwanted(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF; }

// Counts a byte that utf8_at cannot decode as one character, just as xml_text writes one "?" for
// it, so widths and cuts agree with what is drawn.
std::size_t characters(const std::string& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); n++) {
        char32_t c = 0;
        std::size_t len = utf8_at(s, i, &c);
        i += len == 0 ? 1 : len;
    }
    return n;
}

}  // namespace

std::string xml_text(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = 0;
        std::size_t n = utf8_at(s, i, &c);
        // A length of 0 means no character was decoded here; stepping one byte keeps the loop
        // moving and picks up again at the next byte.
        if (n == 0) {
            out += '?';
            i++;
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // These must be caught before the default branch, where unwanted would turn them into "?"
        // as control characters.
        case '\t':
        case '\n':
        case '\r': out += ' '; break;
        default:
            if (unwanted(c))
                out += '?';
            else
                out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

// Ten characters at 12 px count as 72 px wide, or 79.2 px in bold.
double text_width(const std::string& s, double px, bool bold) {
    return static_cast<double>(characters(s)) * px * (bold ? 0.66 : 0.6);
}

std::string shortened(const std::string& s, std::size_t n) {
    if (characters(s) <= n)
        return s;
    // Three of the n places go to the dots: with n = 40, 37 characters are kept. The index i moves
    // by whole sequences, so the cut falls between characters.
    std::size_t keep = n > 3 ? n - 3 : 0, i = 0;
    for (std::size_t k = 0; k < keep && i < s.size(); k++) {
        char32_t c = 0;
        std::size_t len = utf8_at(s, i, &c);
        i += len == 0 ? 1 : len;
    }
    return s.substr(0, i) + "...";
}

std::string utc_time(long long us) {
    long long sec = us / 1000000;
    // Division truncates toward zero, so a time before the epoch needs one second less: -1500000
    // us gives -1, then -2, the second it falls in.
    if (us % 1000000 < 0)
        sec -= 1;
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string px(double v) {
    char buf[32];
    // No "-0.0", and never "nan" in an attribute.
    std::snprintf(buf, sizeof buf, "%.1f", !std::isfinite(v) || std::fabs(v) < 0.05 ? 0.0 : v);
    return buf;
}

std::string text_element(double x, double y, const std::string& text, const std::string& attrs,
                         const std::string& tooltip) {
    std::string s = "<text x=\"" + px(x) + "\" y=\"" + px(y) + "\"" + attrs + ">";
    // The title goes ahead of the text because SVG 1.1 advises making it the first child, for
    // viewers that look for it there.
    if (!tooltip.empty())
        s += "<title>" + xml_text(tooltip) + "</title>";
    return s + xml_text(text) + "</text>\n";
}

std::string line_element(double x1, double y1, double x2, double y2, const char* stroke, const std::string& attrs) {
    return "<line x1=\"" + px(x1) + "\" y1=\"" + px(y1) + "\" x2=\"" + px(x2) + "\" y2=\"" + px(y2) +
           "\" stroke=\"" + stroke + "\"" + attrs + "/>\n";
}

std::string rect_element(double x, double y, double w, double h, const char* fill, const std::string& attrs) {
    return "<rect x=\"" + px(x) + "\" y=\"" + px(y) + "\" width=\"" + px(w) + "\" height=\"" + px(h) +
           "\" fill=\"" + fill + "\"" + attrs + "/>\n";
}

std::string circle_element(double cx, double cy, double r, const std::string& attrs) {
    return "<circle cx=\"" + px(cx) + "\" cy=\"" + px(cy) + "\" r=\"" + px(r) + "\"" + attrs + "/>\n";
}

// Unlike the other elements it ends without a newline, which inside a text element could show as a
// blank.
std::string tspan(const std::string& text, const char* fill, bool bold) {
    return std::string("<tspan fill=\"") + fill + "\"" + (bold ? " font-weight=\"bold\"" : "") + ">" +
           xml_text(text) + "</tspan>";
}

// Interpolates on the exponent: with lo 3, hi 10 and an axis from 350 to 790, 1e6 bit/s lands at
// 350 + 3/7 * 440, about 538.6. Zero, negative and NaN values go to the left end.
double log_scale::x(double bps) const {
    double e = bps > 0 ? std::log10(bps) : lo;
    e = std::fmin(std::fmax(e, lo), hi);
    return left + (e - lo) / (hi - lo) * (right - left);
}

bool log_scale::holds(double bps) const {
    if (!(bps > 0))
        return false;
    double e = std::log10(bps);
    // The tolerance keeps a value right at an end of the axis from counting as outside through
    // rounding in log10.
    return e >= lo - 1e-9 && e <= hi + 1e-9;
}

std::string decade_label(int e) {
    static const char* const units[] = {"b/s", "Kb/s", "Mb/s", "Gb/s", "Tb/s"};
    static const char* const leads[] = {"1", "10", "100"};
    // Guards the table lookups below, which cover exponents 0 to 14: 5 gives leads[2] and
    // units[1], "100 Kb/s".
    if (e < 0 || e >= 15)
        return "1e" + std::to_string(e) + " b/s";
    return std::string(leads[e % 3]) + " " + units[e / 3];
}

// dash and note are empty strings rather than null, since callers read their first character
// without a check.
kind_look look_of(link_kind k) {
    switch (k) {
    case link_kind::unsettled: return {colour::measured, false, "", "unsettled"};
    case link_kind::beyond_reach: return {colour::beyond_reach, false, "5 3", "beyond reach"};
    case link_kind::few_answers: return {colour::few_answers, false, "1.5 2.5", "too few answers"};
    default: return {colour::measured, true, "", ""};
    }
}

link_kind kind_of(const link_record& l) {
    // Outside the adaptive mode the state is not consulted, and the link takes the plain look.
    if (!l.adaptive)
        return link_kind::measured;
    switch (l.state.state) {
    case link_state::beyond_reach: return link_kind::beyond_reach;
    case link_state::few_answers: return link_kind::few_answers;
    case link_state::settled: return link_kind::measured;
    default: return link_kind::unsettled;
    }
}

// The result starts with a blank, so it can be passed directly as the attrs of an element.
std::string stroke_of(const kind_look& k, double w) {
    std::string a = " stroke-width=\"" + px(w) + "\"";
    if (*k.dash != '\0')
        a += std::string(" stroke-dasharray=\"") + k.dash + "\"";
    return a;
}

std::string whisker_end(double x, double cy, bool bounded, int dir, const kind_look& k) {
    if (bounded)
        return line_element(x, cy - 4, x, cy + 4, k.colour, " stroke-width=\"1.5\"");
    // The arrow's tip is at x and its arms reach 6 px back toward the interval: for dir 1 and x =
    // 100 they start at 94, for dir -1 at 106.
    double back = x - dir * 6.0;
    return "<polyline points=\"" + px(back) + "," + px(cy - 4) + " " + px(x) + "," + px(cy) + " " + px(back) + "," +
           px(cy + 4) + "\" fill=\"none\" stroke=\"" + k.colour + "\" stroke-width=\"1.5\"/>\n";
}

// x1 has to be the left end, as its arrowhead points left. Only the line between takes the look's
// dashes; the ends stay solid so that their short strokes remain readable.
std::string whisker(const char* cls, double x1, double x2, double cy, bool lo_bounded, bool hi_bounded,
                    const kind_look& k) {
    return std::string("<g class=\"") + cls + "\">\n" + line_element(x1, cy, x2, cy, k.colour, stroke_of(k, 1.5)) +
           whisker_end(x1, cy, lo_bounded, -1, k) + whisker_end(x2, cy, hi_bounded, 1, k) + "</g>\n";
}

std::string off_scale_mark(double x, double cy, bool right) {
    // Starts 4 px outside x and ends 10 px out, so a dot of radius 5 painted at x afterwards hides
    // the base but leaves the tip showing.
    double tip = right ? x + 10 : x - 10, base = right ? x + 4 : x - 4;
    return "<polygon points=\"" + px(base) + "," + px(cy - 5) + " " + px(tip) + "," + px(cy) + " " + px(base) + "," +
           px(cy + 5) + "\" fill=\"" + colour::muted + "\"/>\n";
}

}  // namespace tervalin
