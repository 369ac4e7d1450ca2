// The list of destinations that --targets reads, on arbitrary bytes. Byte 0
// is the size of the pieces the list is fed in (0: whole); the rest is the
// list. Read in pieces or whole, the list gives the same destinations, notes
// and refusal; every destination is one word of at most 1024 bytes, given
// once, not a comment; a list taken whole has no line longer than its
// bound, and one refused for a long line has that line where it says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "run/targets.h"

namespace {

using tervalin::target_list;

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool same(const target_list& a, const target_list& b) {
    if (a.entries.size() != b.entries.size() || a.notes != b.notes || a.refused != b.refused)
        return false;
    for (std::size_t i = 0; i < a.entries.size(); i++)
        if (a.entries[i].name != b.entries[i].name || a.entries[i].error != b.entries[i].error)
            return false;
    return true;
}

// The length of line n (from 1) of text, its '\n' aside, and whether it exists.
bool line_length(std::string_view text, std::size_t n, std::size_t* length) {
    for (std::size_t k = 1;; k++) {
        std::size_t end = text.find('\n');
        if (k == n) {
            *length = end == std::string_view::npos ? text.size() : end;
            return true;
        }
        if (end == std::string_view::npos)
            return false;
        text.remove_prefix(end + 1);
    }
}

// Whether a line of that length, ending as it does, is within the bound.
bool within(std::string_view text, std::size_t n) {
    std::size_t length = 0;
    if (!line_length(text, n, &length))
        return true;
    std::size_t start = 0;
    for (std::size_t k = 1; k < n; k++)
        start = text.find('\n', start) + 1;
    bool crlf = length > 0 && text[start + length - 1] == '\r' && start + length < text.size();
    return length <= tervalin::max_target_line || (crlf && length == tervalin::max_target_line + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 1 << 16)
        return 0;
    std::size_t piece = data[0];
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    target_list whole = tervalin::parse_targets(text);

    target_list fed;
    std::string_view rest = text;
    bool going = true;
    while (going && !rest.empty()) {
        std::size_t n = piece == 0 ? rest.size() : std::min(piece, rest.size());
        going = tervalin::feed_targets(fed, rest.substr(0, n));
        rest.remove_prefix(n);
    }
    if (going)
        tervalin::end_targets(fed);
    check(same(whole, fed));

    std::set<std::string> names;
    for (const tervalin::target_entry& e : whole.entries) {
        if (!e.error.empty()) {
            check(e.error.rfind("tervalin: the list line ", 0) == 0);
            check(!e.name.empty());
            continue;
        }
        check(!e.name.empty() && e.name.size() <= tervalin::max_target_line);
        check(e.name.find_first_of(std::string_view(" \t\r\f\v\n\0", 7)) == std::string::npos);
        check(e.name[0] != '#');
        check(names.insert(e.name).second);
    }
    check(whole.entries.size() <= tervalin::max_targets);
    // A refusal for a long line names the first line past the bound.
    std::size_t line = 0;
    const char* tail = " bytes";
    if (whole.refused.empty()) {
        for (std::size_t n = 1, lines = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
             n <= lines; n++)
            check(within(text, n));
    } else {
        check(std::sscanf(whole.refused.c_str(), "the list line %zu: longer than", &line) == 1);
        check(whole.refused.size() > std::string_view(tail).size());
        check(!within(text, line));
        for (std::size_t n = 1; n < line; n++)
            check(within(text, n));
    }
    return 0;
}
