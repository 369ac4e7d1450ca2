// The picture of a run. Each destination's panel is a table of its hops,
// one row each from the source down: the hop's number and host, then the
// link that ends there as a mark on a logarithmic bandwidth scale and a bar
// on a linear scale of one-way delay (each with its interval as a whisker
// in the adaptive mode), its bandwidth and one-way delay as the text report
// writes them, and notes on what sets the link apart. The summary lines
// close the panel; a legend of the marks used closes the picture. Every
// panel has the same two scales, the delay's set by the largest link delay
// of them all, so that rows of different panels compare as rows of one do.
#include "report/svg_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>

#include "core/addr.h"
#include "core/name_text.h"
#include "core/settings.h"
#include "report/format.h"
#include "report/hop_report.h"
#include "report/interval_ends.h"
#include "report/svg_delay.h"
#include "report/svg_parts.h"

namespace tervalin {

namespace {

// The columns, left to right, in pixels.
constexpr double least_width = 1470;
constexpr double hop_right = 46;        // hop numbers end here
constexpr double host_left = 56;
constexpr std::size_t host_chars = 40;  // longer host texts are cut, whole in their tooltip
constexpr double plot_left = 350, plot_right = 790;
constexpr double delay_plot_left = 825, delay_plot_right = 985;
constexpr double bandwidth_left = 1010, delay_left = 1170, notes_left = 1315;
constexpr double row_height = 22;
constexpr std::size_t title_chars = 70;    // of the destination's name in a title
constexpr std::size_t command_chars = 150;

bool rate_limited(const link_record& l) { return l.paced_ms.has_value() || l.rate_limited > 0; }

bool is_bottleneck(const run_record& r, const hop_record& h) {
    return h.link && r.summary && r.summary->bottleneck_kbps && r.summary->bottleneck_ttl == h.ttl;
}

// A formatted figure without the blanks that align it in the text report.
std::string trimmed(const char* s) {
    while (*s == ' ')
        s++;
    return s;
}

std::string bandwidth_text(const link_record& l) {
    double kbps = l.bandwidth_kbps.value_or(0.0);
    std::string s = trimmed(fmtbw(kbps));
    if (l.adaptive)
        s += bandwidth_interval(l.bandwidth_kbps_interval, l.bandwidth_kbps);
    return s;
}

std::string delay_text(const link_record& l) {
    std::string s = trimmed(fmttime(l.delay_ms));
    if (l.adaptive)
        s += delay_interval(l.delay_ms_interval, l.delay_ms);
    return s;
}

// A host's name as every writer shows it (shown_name), with its address.
std::string host_label(const host_record& h) {
    std::string name = h.name ? shown_name(*h.name) : "";
    if (!h.addr)
        return name;
    std::string addr = addr_text(*h.addr);
    return h.name && name != addr ? name + " (" + addr + ")" : addr;
}

// The destination as the title names it: its name (or the operand) and address.
std::string destination_label(const run_record& r) {
    std::string name = shown_name(r.destination.name.value_or(r.destination_given.value_or("")));
    std::string addr = r.destination.addr ? addr_text(*r.destination.addr) : "";
    name = shortened(name, title_chars);
    if (name.empty())
        return addr.empty() ? "?" : addr;
    return addr.empty() || addr == name ? name : name + " (" + addr + ")";
}

std::string title_of(const run_record& r) {
    return "tervalin to " + destination_label(r) + ", " + utc_time(r.start_us);
}

std::string command_of(const run_record& r) {
    std::string s = "tervalin";
    for (const std::string& a : r.arguments)
        s += " " + shown_text(a);
    return shortened(s, command_chars);
}

// A note on a row, and how it is written.
struct note {
    std::string text;
    const char* colour = colour::ink;
    bool bold = false;
};

std::vector<note> link_notes(const run_record& r, const hop_record& h) {
    std::vector<note> n;
    const link_record& l = *h.link;
    if (is_bottleneck(r, h))
        n.push_back({"bottleneck", colour::bottleneck, true});
    kind_look k = look_of(kind_of(l));
    if (*k.note != '\0')
        n.push_back({k.note, k.colour, false});
    if (l.links > 1)
        n.push_back({"spans " + std::to_string(l.links) + " links", colour::ink, false});
    if (l.loss && *l.loss > 0.01)
        n.push_back({std::to_string(static_cast<int>(*l.loss * 100 + 1e-9)) + "% dropped", colour::ink, false});
    if (rate_limited(l)) {
        char buf[80];
        if (l.paced_ms)
            std::snprintf(buf, sizeof buf, "rate-limited: 1 probe per %.1f s", *l.paced_ms / 1000);
        else
            std::snprintf(buf, sizeof buf, "rate-limited: %d probes lost to its limit", l.rate_limited);
        n.push_back({buf, colour::rate_limited, false});
    }
    return n;
}

std::vector<note> hop_notes(const run_record& r, const hop_record& h) {
    std::vector<note> n;
    if (h.reference)
        n.push_back({"reference of the next hop, not reported", colour::muted, false});
    else if (h.link)
        n = link_notes(r, h);
    else
        n.push_back({h.host.addr ? "answered, but not measured" : "no answer: not measured", colour::muted, false});
    if (h.paths > 1)
        n.push_back({"shared by " + std::to_string(h.paths) + " paths", colour::ink, false});
    if (!h.others.empty())
        n.push_back({"other routers answered too", colour::muted, false});
    return n;
}

std::size_t notes_chars(const std::vector<note>& notes) {
    std::size_t n = 0;
    for (const note& x : notes)
        n += x.text.size() + 2;
    return n;
}

// The picture's width: the columns, and room for the longest notes and titles.
double width_for(const std::vector<run_record>& runs) {
    double w = least_width;
    for (const run_record& r : runs) {
        w = std::max(w, margin + text_width(title_of(r), title_size, true) + 90);
        for (const hop_record& h : r.hops)
            w = std::max(w, notes_left + text_width(std::string(notes_chars(hop_notes(r, h)), 'x'), 12) + margin);
    }
    return std::ceil(w);
}

// The marks the picture used, for its legend.
struct legend_use {
    bool delay = false, interval = false;
    double confidence = 0;
    bool bottleneck = false, unsettled = false, beyond_reach = false, few_answers = false;
    bool rate_limited = false, star = false, off_scale = false;
};

// The picture as it is drawn, top to bottom.
struct sheet {
    std::string body;
    double width = least_width;
    double y = margin;   // the top of what comes next
    log_scale scale;
    linear_scale delay;
    legend_use used;
};

// One scale for every panel, so that they compare: 1 Kb/s to 10 Gb/s,
// widened by whole decades to hold every figure (up to 1 b/s and 10 Tb/s).
log_scale scale_for(const std::vector<run_record>& runs) {
    log_scale s;
    s.left = plot_left;
    s.right = plot_right;
    auto take = [&s](std::optional<double> kbps) {
        if (!kbps || !std::isfinite(*kbps) || *kbps <= 0)
            return;
        double e = std::log10(*kbps * 1000);
        s.lo = std::clamp(static_cast<int>(std::floor(e)), 0, s.lo);
        s.hi = std::clamp(static_cast<int>(std::ceil(e)), s.hi, 13);
    };
    for (const run_record& r : runs)
        for (const hop_record& h : r.hops) {
            if (!h.link)
                continue;
            take(h.link->bandwidth_kbps);
            if (h.link->adaptive && h.link->bandwidth_kbps_interval.known) {
                shown_ends e = bandwidth_ends(h.link->bandwidth_kbps_interval, h.link->bandwidth_kbps);
                take(e.lo);
                take(e.hi);
            }
        }
    return s;
}

// The bandwidth interval, to the end of the axis where it is unbounded
// (or beyond the bound of its shown ends).
void draw_whisker(sheet& s, const link_record& l, double cy, const kind_look& k) {
    auto end = [](std::optional<double> kbps) -> std::optional<double> {
        if (kbps && std::isfinite(*kbps) && *kbps > 0)
            return *kbps * 1000;
        return std::nullopt;
    };
    shown_ends e = bandwidth_ends(l.bandwidth_kbps_interval, l.bandwidth_kbps);
    std::optional<double> lo = end(e.lo), hi = end(e.hi);
    double x1 = lo ? s.scale.x(*lo) : plot_left, x2 = hi ? s.scale.x(*hi) : plot_right;
    s.body += whisker("interval", x1, x2, cy, lo.has_value(), hi.has_value(), k);
    s.used.interval = true;
}

// The link's mark on the scale: its interval, its bandwidth as a dot
// (filled when the figure stands, open when it is not settled), and a ring
// when the hop limited its answers.
void draw_mark(sheet& s, const link_record& l, double cy) {
    link_kind kind = kind_of(l);
    kind_look k = look_of(kind);
    s.used.unsettled |= kind == link_kind::unsettled;
    s.used.beyond_reach |= kind == link_kind::beyond_reach;
    s.used.few_answers |= kind == link_kind::few_answers;
    if (l.adaptive && l.bandwidth_kbps_interval.known) {
        draw_whisker(s, l, cy, k);
        s.used.confidence = l.confidence;
    }
    if (!l.bandwidth_kbps || !(*l.bandwidth_kbps > 0))
        return;
    double bps = *l.bandwidth_kbps * 1000, x = s.scale.x(bps);
    if (!s.scale.holds(bps)) {
        s.body += off_scale_mark(x, cy, x >= plot_right);
        s.used.off_scale = true;
    }
    s.body += circle_element(x, cy, 5,
                             std::string(" class=\"dot\" fill=\"") + (k.filled ? k.colour : "#ffffff") +
                                 "\" stroke=\"" + k.colour + "\" stroke-width=\"2\"");
    if (rate_limited(l)) {
        s.body += circle_element(x, cy, 9, std::string(" fill=\"none\" stroke=\"") + colour::rate_limited +
                                               "\" stroke-width=\"1.5\"");
        s.used.rate_limited = true;
    }
}

// The link's delay bar.
void draw_delay(sheet& s, const link_record& l, double cy) {
    delay_drawing d = delay_mark(l, cy, s.delay);
    s.body += d.svg;
    s.used.delay |= !d.svg.empty();
    s.used.off_scale |= d.off_scale;
    if (d.interval) {
        s.used.interval = true;
        s.used.confidence = l.confidence;
    }
}

// The notes one after the other, each in its colour. The comma and blank
// between two go with the second: a renderer may drop a blank at either
// end of a piece.
std::string notes_text(const std::vector<note>& notes) {
    std::string s;
    for (const note& n : notes)
        s += tspan((s.empty() ? "" : ", ") + n.text, n.colour, n.bold);
    return s;
}

// A row of the table, top its upper edge: hop h, or with none the source.
void draw_row(sheet& s, const run_record& r, const hop_record* h, double top) {
    double base = top + 15, cy = top + 11;
    bool quiet = h != nullptr && (!h->link || h->reference);   // a star or the reference hop
    std::string style = quiet ? std::string(" fill=\"") + colour::muted + "\" font-style=\"italic\"" : "";
    s.body += text_element(hop_right, base, std::to_string(h != nullptr ? h->ttl : 0), " text-anchor=\"end\"" + style);
    std::string host = h != nullptr ? host_label(h->host) : host_label(r.source);
    if (h != nullptr && !h->link && !h->reference) {
        host = host.empty() ? "*" : "*  " + host;
        s.used.star = true;
    } else if (host.empty()) {
        host = h != nullptr ? "*" : "this host";   // a reference hop that did not answer
    }
    std::string cut = shortened(host, host_chars);
    s.body += text_element(host_left, base, cut, " class=\"host\"" + style, cut != host ? host : "");
    if (h == nullptr)
        return;
    if (h->link && !h->reference) {
        draw_mark(s, *h->link, cy);
        draw_delay(s, *h->link, cy);
        bool neck = is_bottleneck(r, *h);
        std::string strong = neck ? std::string(" fill=\"") + colour::bottleneck + "\" font-weight=\"bold\"" : "";
        s.body += text_element(bandwidth_left, base, bandwidth_text(*h->link), " class=\"bandwidth\"" + strong);
        s.body += text_element(delay_left, base, delay_text(*h->link), " class=\"delay\"");
    }
    std::vector<note> notes = hop_notes(r, *h);
    if (!notes.empty())
        s.body += "<text x=\"" + px(notes_left) + "\" y=\"" + px(base) + "\" class=\"notes\">" + notes_text(notes) +
                  "</text>\n";
}

// The column heads and the axes, the bandwidth's decades and the delay's
// steps as grid lines over the rows from top to bottom.
void draw_axis(sheet& s, double heads, double top, double bottom) {
    std::string head = std::string(" font-size=\"11\" font-weight=\"bold\" fill=\"") + colour::muted + "\"";
    s.body += text_element(hop_right, heads, "hop", " text-anchor=\"end\"" + head);
    s.body += text_element(host_left, heads, "host", head);
    s.body += text_element((plot_left + plot_right) / 2, heads, "bandwidth, bit/s (log scale)",
                           " text-anchor=\"middle\"" + head);
    s.body += text_element(bandwidth_left, heads, "bandwidth", head);
    s.body += text_element(delay_left, heads, "delay, one way", head);
    s.body += text_element(notes_left, heads, "notes", head);
    std::string tick = std::string(" font-size=\"10\" text-anchor=\"middle\" fill=\"") + colour::muted + "\"";
    for (int e = s.scale.lo; e <= s.scale.hi; e++) {
        double x = s.scale.x(std::pow(10.0, e));
        s.body += line_element(x, top, x, bottom, colour::grid);
        s.body += text_element(x, top - 4, decade_label(e), " class=\"tick\"" + tick);
        for (int m = 2; m <= 9 && e < s.scale.hi; m++) {
            double xm = s.scale.x(m * std::pow(10.0, e));
            s.body += line_element(xm, top, xm, top + 3, colour::grid);
        }
    }
    s.body += line_element(plot_left, top, plot_right, top, colour::muted);
    s.body += delay_axis(s.delay, heads, top, bottom);
}

// The table of the hops from the source down, below y; the y under it.
double draw_hops(sheet& s, const run_record& r, double y) {
    // The source's own row, unless -f set a reference hop in its place.
    bool source_row = !r.hops.front().reference;
    std::size_t rows = r.hops.size() + (source_row ? 1 : 0);
    double top = y + 30, bottom = top + static_cast<double>(rows) * row_height;
    for (std::size_t i = 0; i < rows; i++) {
        const hop_record* h = source_row ? (i == 0 ? nullptr : &r.hops[i - 1]) : &r.hops[i];
        double t = top + static_cast<double>(i) * row_height;
        if (h != nullptr && is_bottleneck(r, *h)) {
            s.body += rect_element(margin, t, s.width - 2 * margin, row_height, colour::bottleneck_band);
            s.used.bottleneck = true;
        } else if (i % 2 == 1) {
            s.body += rect_element(margin, t, s.width - 2 * margin, row_height, colour::stripe);
        }
    }
    draw_axis(s, y + 10, top, bottom);
    for (std::size_t i = 0; i < rows; i++)
        draw_row(s, r, source_row ? (i == 0 ? nullptr : &r.hops[i - 1]) : &r.hops[i],
                 top + static_cast<double>(i) * row_height);
    return bottom;
}

// The lines under the table: the summary as the text report's, the
// adaptive mode's account, and what ended the run.
std::vector<note> closing_lines(const run_record& r) {
    std::vector<note> lines;
    const char* lead = r.partial ? "partial: " : "";
    if (r.summary) {
        const summary_record& m = *r.summary;
        char tbuf[64];
        std::snprintf(tbuf, sizeof tbuf, "%s", fmttime(m.rtt_largest_ms));
        std::string pipe = m.line_pipe_bytes ? std::to_string(m.pipe_bytes.value_or(0)) : "??";
        char line[256];
        std::snprintf(line, sizeof line, "%s%d hops, rtt %s (%s), bottleneck %s, pipe %s bytes", lead, m.hops,
                      fmttime(m.rtt_ms), tbuf, trimmed(fmtbw(m.bottleneck_kbps.value_or(0.0))).c_str(),
                      pipe.c_str());
        lines.push_back({line, colour::ink, true});
    } else if (r.partial) {
        lines.push_back({"partial: no hop measured", colour::ink, true});
    } else if (!r.hops.empty() && !r.reached && !(r.rounds && r.rounds->unmeasured_beyond)) {
        // The adaptive mode's closing line says it, with what was not measured.
        lines.push_back({"the destination did not answer", colour::muted, false});
    }
    if (r.rounds)
        lines.push_back({"adaptive: " + std::to_string(r.rounds->total_probes) + " probes in " +
                             trimmed(fmttime(r.rounds->total_s * 1000)) + "; " + r.rounds->stop_text,
                         colour::ink, false});
    if (r.error)
        lines.push_back({*r.error, colour::error, false});
    return lines;
}

// The red label of a run cut short.
void draw_partial_badge(sheet& s, double x, double base) {
    s.body += rect_element(x, base - 13, 58, 18, colour::bottleneck, " rx=\"4\"");
    s.body += text_element(x + 29, base, "partial",
                           " text-anchor=\"middle\" font-size=\"12\" font-weight=\"bold\" fill=\"#ffffff\"");
}

// One destination's panel: its title, its hops, its closing lines.
void draw_panel(sheet& s, const run_record& r, bool with_command) {
    double y = s.y + 20;
    std::string title = title_of(r);
    s.body += text_element(margin, y, title, " class=\"title\" font-size=\"16\" font-weight=\"bold\"");
    // At the right end, where no title of any font can run into it.
    if (r.partial)
        draw_partial_badge(s, s.width - margin - 58, y);
    if (with_command) {
        y += 17;
        s.body +=
            text_element(margin, y, command_of(r), std::string(" font-size=\"11\" fill=\"") + colour::muted + "\"");
    }
    y += 8;
    if (!r.hops.empty())
        y = draw_hops(s, r, y);
    for (const note& n : closing_lines(r)) {
        y += 18;
        s.body += text_element(margin, y, n.text,
                               std::string(" class=\"closing\" fill=\"") + n.colour + "\"" +
                                   (n.bold ? " font-weight=\"bold\"" : ""));
    }
    s.y = y + 18;
}

// An entry of the legend: its sample, drawn from x with its middle at cy,
// and what it means.
struct legend_entry {
    std::function<std::string(double x, double cy)> sample;
    std::string label;
};

std::string dot_sample(double x, double cy, const kind_look& k) {
    return circle_element(x + 12, cy, 5, std::string(" fill=\"") + (k.filled ? k.colour : "#ffffff") +
                                             "\" stroke=\"" + k.colour + "\" stroke-width=\"2\"");
}

std::string line_sample(double x, double cy, const kind_look& k) {
    return line_element(x, cy, x + 24, cy, k.colour, stroke_of(k, 1.5)) + dot_sample(x, cy, k);
}

std::vector<legend_entry> legend_entries(const legend_use& u) {
    kind_look plain = look_of(link_kind::measured);
    std::vector<legend_entry> e;
    e.push_back({[plain](double x, double cy) { return dot_sample(x, cy, plain); }, "link bandwidth"});
    if (u.delay)
        e.push_back({[](double x, double cy) { return delay_sample(x, cy); }, "link delay, one way"});
    if (u.interval) {
        char pct[64];
        std::snprintf(pct, sizeof pct, "its interval, %g%% confidence", u.confidence * 100);
        e.push_back({[plain](double x, double cy) {
                         return line_element(x, cy, x + 24, cy, plain.colour, stroke_of(plain, 1.5)) +
                                whisker_end(x, cy, true, -1, plain) + whisker_end(x + 24, cy, true, 1, plain);
                     },
                     pct});
    }
    if (u.bottleneck)
        e.push_back({[](double x, double cy) { return rect_element(x, cy - 8, 24, 16, colour::bottleneck_band); },
                     "bottleneck"});
    const std::pair<bool, link_kind> kinds[] = {{u.unsettled, link_kind::unsettled},
                                                {u.beyond_reach, link_kind::beyond_reach},
                                                {u.few_answers, link_kind::few_answers}};
    for (const auto& [used, kind] : kinds)
        if (used) {
            kind_look k = look_of(kind);
            e.push_back({[k](double x, double cy) { return line_sample(x, cy, k); }, k.note});
        }
    if (u.rate_limited)
        e.push_back({[plain](double x, double cy) {
                         return dot_sample(x, cy, plain) +
                                circle_element(x + 12, cy, 9, std::string(" fill=\"none\" stroke=\"") +
                                                                  colour::rate_limited + "\" stroke-width=\"1.5\"");
                     },
                     "rate-limited hop"});
    if (u.star)
        e.push_back({[](double x, double cy) {
                         return text_element(x + 12, cy + 5, "*", std::string(" text-anchor=\"middle\" fill=\"") +
                                                                      colour::muted + "\" font-style=\"italic\"");
                     },
                     "hop not measured"});
    if (u.off_scale)
        e.push_back({[](double x, double cy) { return off_scale_mark(x + 12, cy, true); }, "beyond the axis"});
    return e;
}

// The legend of the marks used, in lines as wide as the picture, and the
// tool's version under it.
void draw_legend(sheet& s) {
    double x = margin, cy = s.y + 12;
    for (const legend_entry& e : legend_entries(s.used)) {
        double w = 32 + text_width(e.label, font_size) + 24;
        if (x > margin && x + w > s.width - margin) {
            x = margin;
            cy += 22;
        }
        s.body += "<g class=\"legend\">\n" + e.sample(x, cy) + text_element(x + 32, cy + 4, e.label) + "</g>\n";
        x += w;
    }
    s.body += text_element(s.width - margin, cy + 24, std::string("tervalin ") + tool_version(),
                           std::string(" text-anchor=\"end\" font-size=\"10\" fill=\"") + colour::muted + "\"");
    s.y = cy + 24;
}

// Above the panels of several destinations: how many, and when the run began.
std::string heading_of(const std::vector<run_record>& runs) {
    long long first = runs.front().start_us;
    for (const run_record& r : runs)
        first = std::min(first, r.start_us);
    return "tervalin: " + std::to_string(runs.size()) + " destinations, " + utc_time(first);
}

void draw_heading(sheet& s, const std::vector<run_record>& runs) {
    s.body +=
        text_element(margin, s.y + 20, heading_of(runs), " class=\"title\" font-size=\"18\" font-weight=\"bold\"");
    s.body += text_element(margin, s.y + 38, command_of(runs.front()),
                           std::string(" font-size=\"11\" fill=\"") + colour::muted + "\"");
    s.y += 52;
}

}  // namespace

std::string svg_picture(const std::vector<run_record>& runs) {
    sheet s;
    s.width = width_for(runs);
    s.scale = scale_for(runs);
    s.delay = delay_scale_for(runs, delay_plot_left, delay_plot_right);
    std::string title = "tervalin: no destination";
    if (runs.size() > 1) {
        title = heading_of(runs);
        draw_heading(s, runs);
    } else if (runs.size() == 1) {
        title = title_of(runs.front()) + (runs.front().partial ? ", partial" : "");
    }
    for (std::size_t i = 0; i < runs.size(); i++) {
        if (i > 0)
            s.body += line_element(margin, s.y, s.width - margin, s.y, colour::grid, " stroke-width=\"2\"");
        draw_panel(s, runs[i], runs.size() == 1);
    }
    draw_legend(s);
    std::string w = px(s.width), h = px(std::ceil(s.y + margin));
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + w + "\" height=\"" + h +
           "\" viewBox=\"0 0 " + w + " " + h + "\" font-family=\"" + font_family + "\" font-size=\"" + px(font_size) +
           "\" fill=\"" + colour::ink + "\">\n<title>" + xml_text(title) + "</title>\n" +
           rect_element(0, 0, s.width, std::ceil(s.y + margin), "#ffffff") + s.body + "</svg>\n";
}

}  // namespace tervalin
