// shown_name and shown_text on arbitrary bytes: the shown form is well-formed
// UTF-8 without a control character, tells the bytes exactly (a backslash
// as "\\", any other byte it escapes as "\xHH"), and a name past 253 bytes
// is cut within a character's length of them and marked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/name_text.h"

namespace {

int hex(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The bytes the shown form tells; aborts on a malformed escape.
std::string told(std::string_view shown) {
    std::string out;
    for (std::size_t i = 0; i < shown.size(); i++) {
        if (shown[i] != '\\') {
            out += shown[i];
            continue;
        }
        if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            out += '\\';
            i++;
            continue;
        }
        if (i + 3 >= shown.size() || shown[i + 1] != 'x')
            std::abort();
        out += static_cast<char>(hex(shown[i + 2]) * 16 + hex(shown[i + 3]));
        i += 3;
    }
    return out;
}

void check_form(std::string_view shown) {
    for (std::size_t i = 0; i < shown.size();) {
        char32_t c = 0;
        std::size_t n = tervalin::utf8_at(shown, i, &c);
        bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
                       (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
        if (n == 0 || control)
            std::abort();
        i += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string text = tervalin::shown_text(in);
    check_form(text);
    if (told(text) != in)
        std::abort();
    std::string name = tervalin::shown_name(in);
    check_form(name);
    if (size <= tervalin::shown_name_bytes) {
        if (name != text)
            std::abort();
        return 0;
    }
    std::string_view mark = tervalin::cut_mark;
    if (name.size() < mark.size() || std::string_view(name).substr(name.size() - mark.size()) != mark)
        std::abort();
    std::string kept = told(std::string_view(name).substr(0, name.size() - mark.size()));
    if (kept.size() > tervalin::shown_name_bytes || kept.size() + 3 < tervalin::shown_name_bytes ||
        in.substr(0, kept.size()) != kept)
        std::abort();
    return 0;
}
