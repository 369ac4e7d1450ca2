// The command line as a table: each option described once (its letter or
// long name, its argument, how the argument is read, its bounds, the field
// it sets and its message), getopt's option string and long option array
// drawn from the table, and the two passes over a command line: one reads
// its words through the table, one takes their values.
#pragma once

#include <getopt.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/settings.h"

namespace tervalin::cli {

// How an option's argument is read.
enum class reads {
    flag,     // none: the field is set to the constant
    count,    // none: the constant is added to the field
    prints,   // none: the function's text on standard output, status 0
    integer,  // the whole text a decimal integer (digits after an optional sign): checked, then stored
    number,   // the whole text a finite decimal: checked, then stored
    whole,    // a number without a fraction: checked, then stored
    text,     // the text itself
    name,     // the text itself, refused when empty
    word,     // one of the reading's words, whole: the value it stands for stored
};

// A word an option takes, and the value it stands for.
struct word_value {
    const char* word;
    int value;
};

struct reading {
    reads how;
    double per = 1;    // the field holds the value read divided by this
    int constant = 0;  // flag, count
    std::span<const word_value> words = {};  // word
};

constexpr reading integer{reads::integer};
constexpr reading number{reads::number};
constexpr reading whole{reads::whole};
constexpr reading text{reads::text};
constexpr reading name{reads::name};
constexpr reading prints{reads::prints};
constexpr reading set_to(int constant) { return {reads::flag, 1, constant}; }
constexpr reading add(int constant) { return {reads::count, 1, constant}; }
constexpr reading one_of(std::span<const word_value> words) { return {reads::word, 1, 0, words}; }
// A value given in percent of what the field holds.
constexpr reading percent(reading r) {
    r.per = 100;
    return r;
}

// The values a number may take, each end open or closed, as read (before
// the division by `per`; for integers, as the field's type holds it).
struct range {
    double low = -std::numeric_limits<double>::infinity();
    bool low_open = false;
    double high = std::numeric_limits<double>::infinity();
    bool high_open = false;

    constexpr range below(double x) const { return {low, low_open, x, true}; }
    constexpr range up_to(double x) const { return {low, low_open, x, false}; }
};

constexpr range any_value{};
constexpr range above(double x) { return {x, true}; }
constexpr range from(double x) { return {x, false}; }

// Which runs an option belongs to: given without them, it is refused.
enum class goes_with { anything, adaptive, several };

// Where an option's value goes: a field of the settings or of the outcome,
// or, for one that prints, the function that gives its text.
template <class T>
using setting = T run_settings::*;
template <class T>
using outcome = T parsed_options::*;
using field = std::variant<setting<int>, setting<std::uint16_t>, setting<double>, setting<bool>,
                           setting<const char*>, setting<method_choice>, outcome<int>, outcome<const char*>,
                           outcome<json_request>, std::string (*)()>;

// One option. It has a letter or a long name, not both; a long name counts
// only spelled out whole ("--name", "--name=value").
struct row {
    const char* long_name;      // null: a letter
    int has_arg;                // no_argument, required_argument, optional_argument
    char letter;                // 0: a long name
    reading how;
    field into;
    range bounds = any_value;
    const char* message = nullptr;       // its value refused; of a word, the line's head (see take_values)
    goes_with with = goes_with::anything;
    const char* high_message = nullptr;  // a value above its range, when that reads otherwise
};

// getopt_long returns long_base + i for the long name of row i: beyond every letter.
constexpr int long_base = 0x100;

// Whether a row's reading can fill its field: the fields each reading
// stores into, a division only into a double.
constexpr bool fits(const row& r) {
    using std::holds_alternative;
    const field& f = r.into;
    bool to_int = holds_alternative<setting<int>>(f) || holds_alternative<outcome<int>>(f);
    bool to_double = holds_alternative<setting<double>>(f);
    bool to_choice = holds_alternative<setting<method_choice>>(f);
    bool to_text = holds_alternative<setting<const char*>>(f) || holds_alternative<outcome<const char*>>(f) ||
                   holds_alternative<outcome<json_request>>(f);
    if (r.how.per != 1 && !to_double)
        return false;
    switch (r.how.how) {
    case reads::flag:
        return to_int || to_choice || holds_alternative<setting<bool>>(f);
    case reads::count:
        return to_int;
    case reads::prints:
        return holds_alternative<std::string (*)()>(f);
    case reads::integer:
        return to_int || to_double || holds_alternative<setting<std::uint16_t>>(f);
    case reads::number:
        return to_double;
    case reads::whole:
        return to_int || to_double;
    case reads::text:
    case reads::name:
        return to_text;
    case reads::word:
        return to_int || to_choice;
    }
    return false;
}

// Whether a row that reads a number has a range with both ends finite,
// within what its field holds: no value it takes is wrapped or cut.
constexpr bool bounded(const row& r) {
    using std::holds_alternative;
    reads how = r.how.how;
    if (how != reads::integer && how != reads::number && how != reads::whole)
        return true;
    const range& b = r.bounds;
    double inf = std::numeric_limits<double>::infinity();
    if (b.low == -inf || b.high == inf)
        return false;
    const field& f = r.into;
    if (holds_alternative<setting<int>>(f) || holds_alternative<outcome<int>>(f))
        return b.low >= std::numeric_limits<int>::min() && b.high <= std::numeric_limits<int>::max();
    if (holds_alternative<setting<std::uint16_t>>(f))
        return b.low >= 0 && b.high <= std::numeric_limits<std::uint16_t>::max();
    return true;
}

// Whether the rows fit together: a letter or a name each, the argument
// their reading takes (an optional one only for a name), a field it can
// fill, a bounded range for a number, words (and a message) for a word,
// none twice.
template <std::size_t N>
constexpr bool well_formed(const row (&rows)[N]) {
    for (std::size_t i = 0; i < N; i++) {
        const row& r = rows[i];
        if ((r.long_name == nullptr) == (r.letter == 0))
            return false;
        bool bare = r.how.how == reads::flag || r.how.how == reads::count || r.how.how == reads::prints;
        if (bare != (r.has_arg == no_argument))
            return false;
        if (r.has_arg == optional_argument && r.how.how != reads::name)
            return false;
        if (!fits(r) || !bounded(r))
            return false;
        if ((r.how.how == reads::word) != !r.how.words.empty())
            return false;
        if (r.how.how == reads::word && r.message == nullptr)
            return false;
        for (std::size_t j = 0; j < i; j++) {
            if (r.letter != 0 && rows[j].letter == r.letter)
                return false;
            if (r.long_name != nullptr && rows[j].long_name != nullptr &&
                std::string_view(r.long_name) == rows[j].long_name)
                return false;
        }
    }
    return true;
}

// getopt's option string of the rows' letters, in their order.
template <std::size_t N>
constexpr std::array<char, 3 * N + 1> letters_of(const row (&rows)[N]) {
    std::array<char, 3 * N + 1> out{};
    std::size_t k = 0;
    for (const row& r : rows) {
        if (r.letter == 0)
            continue;
        out[k++] = r.letter;
        if (r.has_arg != no_argument)
            out[k++] = ':';
        if (r.has_arg == optional_argument)
            out[k++] = ':';
    }
    return out;
}

// getopt_long's array of the rows' long names, in their order, ended by
// an entry of zeros.
template <std::size_t N>
constexpr std::array<option, N + 1> longs_of(const row (&rows)[N]) {
    std::array<option, N + 1> out{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < N; i++)
        if (rows[i].long_name != nullptr)
            out[k++] = {rows[i].long_name, rows[i].has_arg, nullptr, long_base + static_cast<int>(i)};
    return out;
}

// The index of the row of a long name (N: none).
template <std::size_t N>
constexpr std::size_t index_of(const row (&rows)[N], std::string_view long_name) {
    for (std::size_t i = 0; i < N; i++)
        if (rows[i].long_name != nullptr && long_name == rows[i].long_name)
            return i;
    return N;
}

struct table {
    std::span<const row> rows;
    const char* letters;   // from letters_of
    const option* longs;   // from longs_of
};

// One option as the command line gives it, or a word refused as it stands.
struct given {
    const row* entry = nullptr;   // its row; null: the word is refused
    const char* arg = nullptr;    // its argument, when it takes one
    const char* word = nullptr;   // the refused word
    bool lacks_value = false;     // refused: a long name that takes a value, given none
};

struct read_line {
    std::vector<given> options;  // in the order given
    int operands = 0;            // the index in argv of the first operand, after them all
    std::vector<std::string> skipped;  // a line each for the letters skipped, in the order given
};

// The first pass: the words of argv read by getopt_long through the table,
// every one to the end. Operands are moved behind the options, as getopt_long
// does. Letters that are no option and letters missing their value are
// skipped, each with its line in skipped; a long option that is not one of the table's, not spelled out
// whole, given a value it takes none of, or missing its value is refused.
read_line read_words(int argc, char** argv, const table& t);

// The second pass: the values of the options read, in their order, each
// stored in its field and checked against its bounds. The first that ends
// the run (a refused word or value, --help, --version) leaves its status and
// text in r and ends the pass: whether every option was taken. A word that
// is none of its row's is refused with the row's message, the words it
// takes and the word shown: "HEAD udp, tcp or auto, not WORD".
bool take_values(parsed_options& r, const read_line& line);

// The value an option that sets a constant or takes a word stands for: the
// constant, or its word's value (-1: a word none of the row's).
int chosen(const given& g);

// An option as the command line gave it, shown: "-x", "--name",
// "--name=value".
std::string spelled(const given& g);

// Whether an option of the line is the letter's, or belongs to those runs.
bool has(const read_line& line, char letter);
bool has(const read_line& line, goes_with with);

}  // namespace tervalin::cli
