#include "core/name_text.h"

namespace tervalin {

namespace {

// Characters that move the cursor, change the terminal's state or reorder
// the text around them, rather than showing a glyph: C0, DEL and C1, the
// line and paragraph separators, and the bidirectional marks, embeddings,
// overrides and isolates.
bool hidden(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void put_byte(std::string& out, unsigned char b) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[b >> 4];
    out += hex[b & 0x0F];
}

// Where a name longer than shown_name_bytes is cut: the end of the last
// character (or stray byte) that ends within them.
std::size_t cut_at(std::string_view name) {
    std::size_t i = 0;
    while (i < name.size()) {
        char32_t c = 0;
        std::size_t n = utf8_at(name, i, &c);
        std::size_t next = i + (n == 0 ? 1 : n);
        if (next > shown_name_bytes)
            break;
        i = next;
    }
    return i;
}

}  // namespace

std::size_t utf8_at(std::string_view s, std::size_t i, char32_t* cp) {
    auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    std::size_t n = 0;
    char32_t c = 0, least = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, c = b & 0x1Fu, least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, c = b & 0x0Fu, least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, c = b & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; k++) {
        unsigned char t = byte(i + k);
        if ((t & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (t & 0x3Fu);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *cp = c;
    return n;
}

std::string shown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t n = utf8_at(text, i, &c);
        if (n == 0 || hidden(c)) {
            // Each byte of it, so that the shown form tells the bytes.
            for (std::size_t k = 0; k < (n == 0 ? 1 : n); k++)
                put_byte(out, static_cast<unsigned char>(text[i + k]));
            i += n == 0 ? 1 : n;
            continue;
        }
        if (c == '\\')
            out += "\\\\";
        else
            out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string shown_name(std::string_view name) {
    if (name.size() <= shown_name_bytes)
        return shown_text(name);
    return shown_text(name.substr(0, cut_at(name))) + cut_mark;
}

}  // namespace tervalin
