#include "core/options.h"
#include "core/name_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tervalin::cli {

namespace {

// The row of what getopt_long returned: a letter, or long_base and up for
// the long names; null for anything else.
const row* row_of(const table& t, int ch) {
    if (ch >= long_base) {
        std::size_t i = static_cast<std::size_t>(ch - long_base);
        return i < t.rows.size() && t.rows[i].long_name != nullptr ? &t.rows[i] : nullptr;
    }
    for (const row& r : t.rows)
        if (ch != 0 && r.letter == ch)
            return &r;
    return nullptr;
}

// Whether the word that gave a long option spells its name out whole
// (getopt_long also takes any unambiguous prefix): "--name" or "--name=...".
bool spelled_out(const char* word, const row& r) {
    std::size_t n = std::strlen(r.long_name);
    return std::strncmp(word, "--", 2) == 0 && std::strncmp(word + 2, r.long_name, n) == 0 &&
           (word[2 + n] == '\0' || (r.has_arg != no_argument && word[2 + n] == '='));
}

// A decimal integer in the whole of text (an optional sign, then digits
// only), or false. One beyond what a long long holds reads as an infinity
// of its sign: outside every range, at its end.
bool integer_in(const char* text, double* value) {
    const char* digits = text[0] == '+' ? text + 1 : text;
    if (digits != text && digits[0] == '-')
        return false;
    const char* end = digits + std::strlen(digits);
    long long n = 0;
    auto [stop, fault] = std::from_chars(digits, end, n, 10);
    if (stop != end || (fault != std::errc{} && fault != std::errc::result_out_of_range))
        return false;
    *value = fault == std::errc{} ? static_cast<double>(n)
                                  : (digits[0] == '-' ? -1 : 1) * std::numeric_limits<double>::infinity();
    return true;
}

// A finite decimal number in the whole of text, or false: no blanks, no
// hexadecimal, no infinity or NaN.
bool number_in(const char* text, double* value) {
    std::size_t n = std::strlen(text);
    if (n == 0 || std::strspn(text, "0123456789+-.eE") != n)
        return false;
    char* end = nullptr;
    *value = std::strtod(text, &end);
    return end == text + n && std::isfinite(*value);
}

// The message of a value outside the row's bounds, or null.
const char* outside(const row& o, double v) {
    const range& b = o.bounds;
    if (!(b.low_open ? v > b.low : v >= b.low))
        return o.message;
    if (!(b.high_open ? v < b.high : v <= b.high))
        return o.high_message != nullptr ? o.high_message : o.message;
    return nullptr;
}

std::string shown_letter(int c) {
    char letter[2] = {static_cast<char>(c), '\0'};
    return shown_text(letter);
}

bool refuse(parsed_options& r, std::string message) {
    r.exit_status = 1;
    r.err_text = std::move(message);
    return false;
}

// The int a field names, of the settings or of the outcome; null for another type.
int* int_field(parsed_options& r, const field& f) {
    if (const auto* m = std::get_if<setting<int>>(&f))
        return &(r.values.**m);
    if (const auto* m = std::get_if<outcome<int>>(&f))
        return &(r.**m);
    return nullptr;
}

void set(parsed_options& r, const field& f, int value) {
    if (int* to = int_field(r, f))
        *to = value;
    else if (const auto* m = std::get_if<setting<bool>>(&f))
        r.values.**m = value != 0;
    else if (const auto* m = std::get_if<setting<method_choice>>(&f))
        r.values.**m = static_cast<method_choice>(value);
}

// The value of a word among the reading's, or -1.
int value_of(const reading& how, const char* arg) {
    for (const word_value& w : how.words)
        if (arg != nullptr && std::strcmp(arg, w.word) == 0)
            return w.value;
    return -1;
}

// A word refused: the row's message, the words it takes, and the word
// given shown as every refused word is, unless it is empty.
std::string refused_word(const row& o, const char* arg) {
    std::string line = o.message;
    const std::size_t n = o.how.words.size();
    for (std::size_t i = 0; i < n; i++) {
        line += i == 0 ? " " : i + 1 == n ? " or " : ", ";
        line += o.how.words[i].word;
    }
    if (arg != nullptr && *arg != '\0')
        line += ", not " + shown_text(arg);
    return line + "\n";
}

// Stores a value inside the row's range (which its field holds whole, as
// well_formed checks), divided by `per` into a double.
void store_number(parsed_options& r, const field& f, double value, double per) {
    if (int* to = int_field(r, f))
        *to = static_cast<int>(value);
    else if (const auto* m = std::get_if<setting<std::uint16_t>>(&f))
        r.values.**m = static_cast<std::uint16_t>(value);
    else if (const auto* m = std::get_if<setting<double>>(&f))
        r.values.**m = value / per;
}

void store_text(parsed_options& r, const field& f, const char* text) {
    if (const auto* m = std::get_if<setting<const char*>>(&f))
        r.values.**m = text;
    else if (const auto* m = std::get_if<outcome<const char*>>(&f))
        r.**m = text;
    else if (const auto* m = std::get_if<outcome<json_request>>(&f))
        r.**m = {true, text};
}

// Takes one option's value: whether the pass goes on. A number is stored
// only once it has passed its check; text that is no number of its kind
// gets the row's message.
bool take(parsed_options& r, const row& o, const char* arg) {
    switch (o.how.how) {
    case reads::flag:
        set(r, o.into, o.how.constant);
        return true;
    case reads::count:
        set(r, o.into, *int_field(r, o.into) + o.how.constant);
        return true;
    case reads::prints:
        r.exit_status = 0;
        r.out_text = std::get<std::string (*)()>(o.into)();
        return false;
    case reads::integer:
    case reads::number:
    case reads::whole: {
        double v = 0;
        bool read = false;
        if (o.how.how == reads::integer) {
            read = integer_in(arg, &v);
        } else {
            read = number_in(arg, &v) && (o.how.how == reads::number || v == std::floor(v));
        }
        const char* bad = read ? outside(o, v) : o.message;
        if (bad != nullptr)
            return refuse(r, bad);
        store_number(r, o.into, v, o.how.per);
        return true;
    }
    case reads::name:
        if (arg != nullptr && *arg == '\0')
            return refuse(r, o.message);
        [[fallthrough]];
    case reads::text:
        store_text(r, o.into, arg);
        return true;
    case reads::word: {
        int v = value_of(o.how, arg);
        if (v < 0)
            return refuse(r, refused_word(o, arg));
        set(r, o.into, v);
        return true;
    }
    }
    return true;
}

}  // namespace

read_line read_words(int argc, char** argv, const table& t) {
    read_line line;
    opterr = 0;
    optind = 0;  // glibc: start a fresh scan, so that a command line can be read more than once
    int ch;
    while ((ch = getopt_long(argc, argv, t.letters, t.longs, nullptr)) != -1) {
        const row* o = row_of(t, ch);
        if (o == nullptr) {
            // A long name not the table's (optopt 0), or one of its own given
            // a value it takes none of, or missing its value: refused. A letter
            // that is no option, or missing its value, is skipped.
            const row* meant = row_of(t, optopt);
            if (optopt == 0 || (meant != nullptr && meant->long_name != nullptr))
                line.options.push_back(
                    {nullptr, nullptr, argv[optind - 1], meant != nullptr && meant->has_arg == required_argument});
            else
                line.skipped.push_back(meant != nullptr
                                           ? "tervalin: ignored option -" + shown_letter(optopt) +
                                                 " without its value\n"
                                           : "tervalin: ignored unknown option -" + shown_letter(optopt) + "\n");
            continue;
        }
        if (o->long_name != nullptr) {
            // Only the whole name counts. Its value, when given as the next
            // word, is the last word read.
            const char* word = optarg != nullptr && optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
            if (!spelled_out(word, *o)) {
                line.options.push_back({nullptr, nullptr, word, false});
                continue;
            }
        }
        line.options.push_back({o, optarg});
    }
    line.operands = optind;
    return line;
}

bool take_values(parsed_options& r, const read_line& line) {
    for (const given& g : line.options) {
        if (g.entry == nullptr)
            return refuse(r, g.lacks_value ? "tervalin: option " + shown_text(g.word) + " needs a value\n"
                                           : "tervalin: unknown option " + shown_text(g.word) + "\n");
        if (!take(r, *g.entry, g.arg))
            return false;
    }
    return true;
}

int chosen(const given& g) {
    if (g.entry == nullptr)
        return -1;
    return g.entry->how.how == reads::word ? value_of(g.entry->how, g.arg) : g.entry->how.constant;
}

std::string spelled(const given& g) {
    if (g.entry == nullptr)
        return g.word != nullptr ? shown_text(g.word) : std::string();
    if (g.entry->long_name == nullptr)
        return "-" + shown_letter(g.entry->letter);
    std::string s = std::string("--") + g.entry->long_name;
    return g.arg != nullptr ? s + "=" + shown_text(g.arg) : s;
}

bool has(const read_line& line, char letter) {
    for (const given& g : line.options)
        if (g.entry != nullptr && g.entry->letter == letter)
            return true;
    return false;
}

bool has(const read_line& line, goes_with with) {
    for (const given& g : line.options)
        if (g.entry != nullptr && g.entry->with == with)
            return true;
    return false;
}

}  // namespace tervalin::cli
