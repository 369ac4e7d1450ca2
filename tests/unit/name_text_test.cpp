// Names as text: the shown form of each kind of hostile name, the cut of a
// long one, and over many drawn byte strings, that the shown form is valid
// UTF-8 without a control character and tells the name's bytes exactly.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

#include "core/name_text.h"
#include "svg_reading.h"

namespace tervalin {
namespace {

using namespace std::string_literals;

struct shown_case {
    const char* what;
    std::string name;
    std::string shown;
};

class ShownName : public ::testing::TestWithParam<shown_case> {};

TEST_P(ShownName, Text) { EXPECT_EQ(shown_name(GetParam().name), GetParam().shown); }

const std::string a252(252, 'a'), a253(253, 'a');

INSTANTIATE_TEST_SUITE_P(Rows, ShownName, ::testing::Values(
    // Kept as they are.
    shown_case{"ordinary", "gw.lab.example", "gw.lab.example"},
    shown_case{"empty", "", ""},
    shown_case{"two-byte letters", "r\xc3\xbcter.example", "r\xc3\xbcter.example"},
    shown_case{"three-byte letters", "\xe8\xb7\xaf\xe7\x94\xb1.example", "\xe8\xb7\xaf\xe7\x94\xb1.example"},
    shown_case{"four-byte character", "\xf0\x9f\x98\x80.example", "\xf0\x9f\x98\x80.example"},
    shown_case{"no-break space, first after C1", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
    shown_case{"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    shown_case{"blank and punctuation", "a b~!#", "a b~!#"},
    // Control characters, byte by byte.
    shown_case{"NUL", "a\0b"s, "a\\x00b"},
    shown_case{"BEL", "gw\a", "gw\\x07"},
    shown_case{"ESC sequence", "\x1b[2Jgw", "\\x1b[2Jgw"},
    shown_case{"OSC title", "\x1b]0;owned\agw", "\\x1b]0;owned\\x07gw"},
    shown_case{"CR", "gw\rfake", "gw\\x0dfake"},
    shown_case{"LF", "gw\nfake", "gw\\x0afake"},
    shown_case{"TAB", "gw\tx", "gw\\x09x"},
    shown_case{"unit separator", "\x1f", "\\x1f"},
    shown_case{"DEL", "gw\x7f", "gw\\x7f"},
    shown_case{"C1 first", "\xc2\x80", "\\xc2\\x80"},
    shown_case{"C1 CSI", "\xc2\x9b" "2J", "\\xc2\\x9b" "2J"},
    shown_case{"C1 last", "\xc2\x9f", "\\xc2\\x9f"},
    shown_case{"line separator", "a\xe2\x80\xa8" "b", "a\\xe2\\x80\\xa8" "b"},
    shown_case{"right-to-left override", "gw\xe2\x80\xae" "elpmaxe", "gw\\xe2\\x80\\xae" "elpmaxe"},
    shown_case{"right-to-left isolate", "\xe2\x81\xa7", "\\xe2\\x81\\xa7"},
    shown_case{"arabic letter mark", "\xd8\x9c", "\\xd8\\x9c"},
    // A backslash, so that an escape in the shown form is never the name's own text.
    shown_case{"backslash", "a\\x1b", "a\\\\x1b"},
    // Not UTF-8: each stray byte alone.
    shown_case{"lone continuation", "a\x80" "b", "a\\x80b"},
    shown_case{"continuations", "\xbf\xbf", "\\xbf\\xbf"},
    shown_case{"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
    shown_case{"overlong in three", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    shown_case{"overlong in four", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
    shown_case{"truncated at the end", "a\xe2\x82", "a\\xe2\\x82"},
    shown_case{"truncated before a letter", "\xe2\x82z", "\\xe2\\x82z"},
    shown_case{"truncated before a character", "\xe2\xc3\xbc", "\\xe2\xc3\xbc"},
    shown_case{"high surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    shown_case{"low surrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
    shown_case{"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    shown_case{"never in UTF-8", "\xfe\xff\xf8", "\\xfe\\xff\\xf8"},
    // Longer than a domain name can be: its first 253 bytes, less where a
    // character would be split, and the mark.
    shown_case{"253 bytes", a253, a253},
    shown_case{"254 bytes", a253 + "b", a253 + "..."},
    shown_case{"300 bytes", std::string(300, 'x'), std::string(253, 'x') + "..."},
    shown_case{"character across the cut", a252 + "\xc3\xbc", a252 + "..."},
    shown_case{"stray byte ending at the cut", a252 + "\xc3\xbc"s.substr(1) + "z", a252 + "\\xbc..."},
    shown_case{"253 controls, not cut", std::string(253, '\x1b'), [] {
                   std::string s;
                   for (int i = 0; i < 253; i++)
                       s += "\\x1b";
                   return s;
               }()},
    shown_case{"controls beyond the cut", a253 + "\x1b]0;x\a", a253 + "..."}),
    [](const ::testing::TestParamInfo<shown_case>& i) {
        std::string n;
        for (char c : std::string(i.param.what))
            n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

// Words of the command line are escaped alike but never cut.
TEST(ShownText, EscapesWithoutCutting) {
    EXPECT_EQ(shown_text(std::string(300, 'x')), std::string(300, 'x'));
    EXPECT_EQ(shown_text(std::string(300, 'x') + "\x1b\xff\\"), std::string(300, 'x') + "\\x1b\\xff\\\\");
    EXPECT_EQ(shown_text("--json=out.json"), "--json=out.json");
}

// The bytes a shown form tells: "\\" a backslash, "\xHH" the byte HH,
// anything else itself.
std::string bytes_told(const std::string& shown) {
    std::string out;
    for (std::size_t i = 0; i < shown.size(); i++) {
        if (shown[i] != '\\') {
            out += shown[i];
        } else if (shown[i + 1] == '\\') {
            out += '\\';
            i++;
        } else {
            EXPECT_EQ(shown[i + 1], 'x') << shown;
            out += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
            i += 3;
        }
    }
    return out;
}

// A character a terminal would act on or that reorders the text: C0, DEL,
// C1, the separators and the bidirectional controls.
bool acted_on(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Byte strings drawn from pieces that are easy to get wrong: ASCII, the
// controls, backslashes, lead and continuation bytes of every length,
// whole characters near the edges of the ranges; up to 300 bytes, so that
// some are cut.
TEST(ShownNameDrawn, ValidUtf8WithoutControlsTellingTheBytes) {
    const std::string pieces[] = {"a", ".", "-", "\\", "x", "\x1b", "\a", "\r", "\n", "\0"s, "\x7f",
                                  "\xc2\x85", "\xc2\xa0", "\xc3\xbc", "\xe2\x80\xae", "\xe2\x80\xa8",
                                  "\xe8\xb7\xaf", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\x80", "\xbf",
                                  "\xc0", "\xc1", "\xc2", "\xe0", "\xed", "\xed\xa0", "\xef\xbf", "\xf0",
                                  "\xf4", "\xf5", "\xff"};
    std::mt19937 gen(20270104);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1), count(0, 120);
    for (int n = 0; n < 20000; n++) {
        std::string name;
        for (std::size_t k = count(gen); k > 0 && name.size() < 300; k--)
            name += pieces[piece(gen)];
        std::string shown = shown_name(name);
        SCOPED_TRACE(::testing::PrintToString(name));
        for (std::size_t i = 0; i < shown.size();) {
            char32_t c = 0;
            std::size_t len = testing::decode(shown, i, &c);
            ASSERT_NE(len, 0u) << "not UTF-8 at " << i;
            ASSERT_FALSE(acted_on(c)) << "control at " << i;
            i += len;
        }
        if (name.size() <= shown_name_bytes) {
            EXPECT_EQ(bytes_told(shown), name);
        } else {
            ASSERT_EQ(shown.substr(shown.size() - 3), "...");
            std::string told = bytes_told(shown.substr(0, shown.size() - 3));
            EXPECT_LE(told.size(), shown_name_bytes);
            EXPECT_GT(told.size(), shown_name_bytes - 4);  // at most a character's worth less
            EXPECT_EQ(name.compare(0, told.size(), told), 0);
        }
    }
}

}  // namespace
}  // namespace tervalin
