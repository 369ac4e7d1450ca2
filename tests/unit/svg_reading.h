// Reading a picture of a run back, for the tests of the picture: whether
// it is well-formed XML, the texts of its classes, its dots, delay bars,
// ticks and legend. With TERVALIN_SVG_DOCS set, every picture checked is
// also written there, for the rendering check (tests/svg_render_check.sh).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace tervalin::testing {

// The code point of the UTF-8 sequence at s[i] and its length; 0: none.
inline std::size_t decode(const std::string& s, std::size_t i, char32_t* c) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    char32_t v = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; k++) {
        unsigned char t = static_cast<unsigned char>(s[i + k]);
        if ((t & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (t & 0x3F);
    }
    static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *c = v;
    return n;
}

inline bool name_char(char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           (!first && (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.'));
}

// A reference at s[i] ('&'): one of the five entities or a character
// reference, up to its ';'. Its length, or 0.
inline std::size_t reference_at(const std::string& s, std::size_t i) {
    std::size_t semi = s.find(';', i);
    if (semi == std::string::npos)
        return 0;
    std::string r = s.substr(i + 1, semi - i - 1);
    static const std::set<std::string> named = {"amp", "lt", "gt", "quot", "apos"};
    bool ok = named.count(r) > 0;
    if (!ok && r.size() > 1 && r[0] == '#') {
        bool hex = r[1] == 'x';
        std::string digits = r.substr(hex ? 2 : 1);
        ok = !digits.empty() && digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                                    std::string::npos;
    }
    return ok ? semi - i + 1 : 0;
}

// Where doc has a byte that is not UTF-8 or a character XML forbids; npos: nowhere.
inline std::size_t bad_character(const std::string& doc) {
    for (std::size_t i = 0; i < doc.size();) {
        char32_t c = 0;
        std::size_t n = decode(doc, i, &c);
        if (n == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF)
            return i;
        i += n;
    }
    return std::string::npos;
}

// Reads the start tag at doc[i] ('<'): its name, and whether it is an empty
// element ("/>"); its attributes named once each, with quoted values
// without '<' and with '&' only in references. Where it ends, or npos with
// why.
inline std::size_t start_tag(const std::string& doc, std::size_t i, std::string* name, bool* empty,
                             std::string* why) {
    std::size_t k = i + 1;
    auto fail = [&](const char* what) {
        *why = what;
        return std::string::npos;
    };
    if (k >= doc.size() || !name_char(doc[k], true))
        return fail("bad tag");
    while (k < doc.size() && name_char(doc[k], false))
        k++;
    *name = doc.substr(i + 1, k - i - 1);
    std::set<std::string> attrs;
    for (;;) {
        std::size_t blank = k;
        while (k < doc.size() && std::isspace(static_cast<unsigned char>(doc[k])))
            k++;
        if (k >= doc.size())
            return fail("tag not closed");
        if (doc[k] == '>' || doc.compare(k, 2, "/>") == 0)
            break;
        if (k == blank || !name_char(doc[k], true))
            return fail("bad attribute");
        std::size_t a = k;
        while (k < doc.size() && name_char(doc[k], false))
            k++;
        if (!attrs.insert(doc.substr(a, k - a)).second)
            return fail("attribute given twice");
        if (k + 1 >= doc.size() || doc[k] != '=' || (doc[k + 1] != '"' && doc[k + 1] != '\''))
            return fail("attribute without a quoted value");
        std::size_t end = doc.find(doc[k + 1], k + 2);
        if (end == std::string::npos)
            return fail("value not closed");
        for (std::size_t v = k + 2; v < end; v++)
            if (doc[v] == '<' || (doc[v] == '&' && reference_at(doc, v) == 0))
                return fail("bad character in a value");
        k = end + 1;
    }
    *empty = doc[k] == '/';
    return k + (*empty ? 2 : 1);
}

// Whether doc is one well-formed XML document, as far as the picture's
// kind of XML goes: an optional declaration, then one element (others
// nested rightly within it), attributes quoted, text and attribute values
// without '<' and with '&' only in references, comments, UTF-8 throughout
// without a character XML forbids. Why not, in *why.
inline bool well_formed(const std::string& doc, std::string* why) {
    std::size_t i = bad_character(doc);
    auto fail = [&](const std::string& what) {
        *why = what + " at " + std::to_string(i) + ": " + doc.substr(i, 60);
        return false;
    };
    if (i != std::string::npos)
        return fail("bad character");
    std::vector<std::string> open;
    int roots = 0;
    i = doc.rfind("<?xml ", 0) == 0 ? doc.find("?>") + 2 : 0;
    while (i < doc.size()) {
        char ch = doc[i];
        if (ch == '&') {
            std::size_t n = reference_at(doc, i);
            if (n == 0 || open.empty())
                return fail("bad reference");
            i += n;
        } else if (ch != '<') {
            if (open.empty() && !std::isspace(static_cast<unsigned char>(ch)))
                return fail("text outside the root");
            if (doc.compare(i, 3, "]]>") == 0)
                return fail("]]> in text");
            i++;
        } else if (doc.compare(i, 4, "<!--") == 0) {
            std::size_t end = doc.find("-->", i + 4);
            if (end == std::string::npos)
                return fail("comment not closed");
            i = end + 3;
        } else if (doc.compare(i, 2, "</") == 0) {
            std::size_t end = doc.find('>', i);
            std::string name = end == std::string::npos ? "" : doc.substr(i + 2, end - i - 2);
            if (open.empty() || name != open.back())
                return fail("closing tag out of place");
            open.pop_back();
            i = end + 1;
        } else {
            std::string name, what;
            bool empty = false;
            std::size_t next = start_tag(doc, i, &name, &empty, &what);
            if (next == std::string::npos)
                return fail(what);
            if (open.empty() && roots++ > 0)
                return fail("a second root");
            if (!empty)
                open.push_back(name);
            i = next;
        }
    }
    if (!open.empty() || roots != 1) {
        *why = open.empty() ? "no root element" : "<" + open.back() + "> not closed";
        return false;
    }
    return true;
}

// The contents of the text elements of a class, in order, without the
// tags within (tooltips, pieces of other colours); references as written.
inline std::vector<std::string> texts(const std::string& svg, const std::string& cls) {
    std::vector<std::string> out;
    const std::string mark = " class=\"" + cls + "\"";
    for (std::size_t at = svg.find("<text "); at != std::string::npos; at = svg.find("<text ", at + 1)) {
        std::size_t gt = svg.find('>', at), end = svg.find("</text>", at);
        if (svg.substr(at, gt - at).find(mark) == std::string::npos)
            continue;
        std::string inner = svg.substr(gt + 1, end - gt - 1), plain;
        for (std::size_t t = inner.find("<title>"); t != std::string::npos; t = inner.find("<title>"))
            inner.erase(t, inner.find("</title>", t) + 8 - t);
        bool tag = false;
        for (char c : inner) {
            if (c == '<' || c == '>')
                tag = c == '<';
            else if (!tag)
                plain += c;
        }
        out.push_back(plain);
    }
    return out;
}

// An attribute of an element's start tag at `at`, as a number.
inline double attribute(const std::string& svg, std::size_t at, const std::string& name) {
    std::size_t a = svg.find(" " + name + "=\"", at);
    EXPECT_LT(a, svg.find('>', at)) << name;
    return std::strtod(svg.c_str() + a + name.size() + 3, nullptr);
}

// The bandwidth dots, in order: where each stands and whether it is filled.
struct dot {
    double x;
    bool filled;
};
inline std::vector<dot> dots(const std::string& svg) {
    std::vector<dot> out;
    for (std::size_t at = svg.find("<circle "); at != std::string::npos; at = svg.find("<circle ", at + 1)) {
        std::string tag = svg.substr(at, svg.find('>', at) - at);
        if (tag.find(" class=\"dot\"") != std::string::npos)
            out.push_back({attribute(svg, at, "cx"), tag.find("fill=\"#ffffff\"") == std::string::npos});
    }
    return out;
}

// Where the first tick labelled label stands.
inline double tick_x(const std::string& svg, const std::string& label) {
    std::size_t end = svg.find(">" + label + "</text>");
    std::size_t at = svg.rfind("<text ", end);
    EXPECT_NE(end, std::string::npos) << label;
    EXPECT_NE(svg.substr(at, end - at).find("class=\"tick\""), std::string::npos) << label;
    return attribute(svg, at, "x");
}

// The texts of a class with where each stands, in order.
struct placed_text {
    std::string text;
    double x;
};
inline std::vector<placed_text> placed(const std::string& svg, const std::string& cls) {
    std::vector<placed_text> out;
    std::vector<std::string> t = texts(svg, cls);
    for (std::size_t at = svg.find("<text "); at != std::string::npos; at = svg.find("<text ", at + 1))
        if (svg.substr(at, svg.find('>', at) - at).find(" class=\"" + cls + "\"") != std::string::npos)
            out.push_back({t.at(out.size()), attribute(svg, at, "x")});
    return out;
}

// The delay bars, in order: where each begins, how long it is, whether it
// is tinted (not open), and whether a whisker goes with it.
struct bar {
    double x, width;
    bool filled, whisker;
};
inline std::vector<bar> bars(const std::string& svg) {
    std::vector<bar> out;
    const std::string mark = "<g class=\"delay-mark\">";
    for (std::size_t g = svg.find(mark); g != std::string::npos; g = svg.find(mark, g + 1)) {
        std::size_t at = svg.find("<rect ", g), end = svg.find('>', at);
        std::string tag = svg.substr(at, end - at);
        EXPECT_NE(tag.find(" class=\"delay-bar\""), std::string::npos) << tag;
        // The whisker, if any, before the bar's group closes.
        std::string rest = svg.substr(end, svg.find("</g>", end) - end);
        out.push_back({attribute(svg, at, "x"), attribute(svg, at, "width"),
                       tag.find("fill=\"#ffffff\"") == std::string::npos,
                       rest.find("<g class=\"delay-interval\">") != std::string::npos});
    }
    return out;
}

inline std::vector<std::string> legend(const std::string& svg) {
    std::vector<std::string> out;
    for (std::size_t at = svg.find("<g class=\"legend\">"); at != std::string::npos;
         at = svg.find("<g class=\"legend\">", at + 1)) {
        std::size_t end = svg.find("</g>", at);
        std::size_t t = svg.rfind("<text ", end);
        std::size_t gt = svg.find('>', t);
        out.push_back(svg.substr(gt + 1, svg.find("</text>", gt) - gt - 1));
    }
    return out;
}

inline std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// The picture checked as any picture must be, and kept for the rendering
// check when TERVALIN_SVG_DOCS names a folder.
inline void expect_sound(const std::string& svg) {
    std::string why;
    EXPECT_TRUE(well_formed(svg, &why)) << why;
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"", 0),
              0u);
    // Self-contained: nothing fetched, no style sheet, no script.
    for (const char* ref : {"href", "url(", "@import", "<image", "<style", "<script", "<foreignObject"})
        EXPECT_EQ(svg.find(ref), std::string::npos) << ref;
    EXPECT_NE(svg.find("font-family=\"'DejaVu Sans', "), std::string::npos);
    EXPECT_NE(svg.find(", sans-serif\""), std::string::npos);
    if (const char* dir = std::getenv("TERVALIN_SVG_DOCS")) {
        static int n = 0;
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        std::ofstream(std::string(dir) + "/" + t->test_suite_name() + "." + t->name() + "." + std::to_string(++n) +
                      ".svg")
            << svg;
    }
}

}  // namespace tervalin::testing
