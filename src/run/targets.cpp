/*
 * Turns operands and a list's bytes into the entries, notes and refusal of one target_list. Bytes
 * pass through feed_targets, which gathers them in l.line until a newline, and take_line then
 * cuts, trims and sorts that line. Operands and list lines share l.seen, so add_operands has to
 * run first for an operand to win over its repeat in the list. Once l.refused is set, feed_targets
 * and end_targets do nothing but return false.
 */
#include "run/targets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tervalin {

namespace {

constexpr std::string_view blanks = " \t\r\f\v";

bool is_blank(char c) { return blanks.find(c) != std::string_view::npos; }

std::string where(const target_list& l) { return std::string(l.source) + " line " + std::to_string(l.line_no); }

bool refuse(target_list& l, std::string why) {
    l.refused = std::move(why);
    return false;
}

// A destination of the run, unless given before: then its note.
void take_name(target_list& l, const std::string& name, const std::string& mention) {
    if (!l.seen.insert(name).second) {
        l.notes.push_back("tervalin: " + mention + name + " given again, measured once\n");
        return;
    }
    l.entries.push_back({name, ""});
}

// The line read so far, ended: its destination, its error or nothing.
bool take_line(target_list& l) {
    l.line_no++;
    std::string_view text = l.line;
    // A '#' inside a word stays: "a#b" is one name, while "a #b" gives "a".
    for (std::size_t i = 0; i < text.size(); i++)
        if (text[i] == '#' && (i == 0 || is_blank(text[i - 1]))) {
            text = text.substr(0, i);
            break;
        }
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        l.line.clear();
        return true;
    }
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    if (++l.named > max_targets)
        return refuse(l, std::string(l.source) + ": more than " + std::to_string(max_targets) + " destinations");
    std::string name(text);
    if (text.find_first_of(blanks) != std::string_view::npos) {
        l.entries.push_back({name, "tervalin: " + where(l) + ": more than one destination"});
    } else if (text.find('\0') != std::string_view::npos) {
        // Shown, never taken: a name would end at the NUL byte.
        std::string shown;
        for (char c : text)
            shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
        l.entries.push_back({shown, "tervalin: " + where(l) + ": a NUL byte in the name"});
    } else {
        take_name(l, name, where(l) + ": ");
    }
    // The view text points into l.line, so the line is cleared only after name or shown has been
    // copied out.
    l.line.clear();
    return true;
}

}  // namespace

void add_operands(target_list& l, const std::vector<std::string>& operands) {
    for (const std::string& name : operands)
        take_name(l, name, "");
}

bool feed_targets(target_list& l, std::string_view bytes) {
    if (!l.refused.empty())
        return false;
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        std::string_view piece = bytes.substr(0, end);
        // A line end of CR LF may take one byte more.
        std::size_t size = l.line.size() + piece.size();
        // The '\r' may have come in an earlier call, leaving this piece empty, so the last byte is
        // then looked for in l.line. With it a line may hold 1025 bytes, and take_line trims it as
        // a blank.
        char last = !piece.empty() ? piece.back() : !l.line.empty() ? l.line.back() : '\0';
        if (size > max_target_line + 1 || (size == max_target_line + 1 && last != '\r')) {
            // take_line never counts this line, so it is counted here for the message to give its
            // number.
            l.line_no++;
            return refuse(l, where(l) + ": longer than " + std::to_string(max_target_line) + " bytes");
        }
        l.line.append(piece);
        if (end == std::string_view::npos)
            return true;
        if (!take_line(l))
            return false;
        bytes.remove_prefix(end + 1);
    }
    return true;
}

bool end_targets(target_list& l) {
    if (!l.refused.empty())
        return false;
    // An empty l.line means the text ended with a newline, so no extra line is counted.
    return l.line.empty() || take_line(l);
}

target_list parse_targets(std::string_view text, const char* source) {
    target_list l;
    l.source = source;
    if (feed_targets(l, text))
        end_targets(l);
    return l;
}

bool read_targets(const char* file, target_list& l, std::string* why) {
    bool from_stdin = std::strcmp(file, "-") == 0;
    // Only the pointer is kept: file must outlive l's use of source.
    l.source = from_stdin ? "standard input" : file;
    struct closer {
        bool close;
        void operator()(std::FILE* f) const {
            if (close)
                std::fclose(f);
        }
    };
    std::unique_ptr<std::FILE, closer> f(from_stdin ? stdin : std::fopen(file, "r"), closer{!from_stdin});
    if (!f) {
        *why = std::string(file) + ": " + std::strerror(errno);
        return false;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
        if (!feed_targets(l, std::string_view(buf, n))) {
            *why = l.refused;
            return false;
        }
    // fread gives 0 at the end and on an error alike; entries taken before an error stay in l.
    if (std::ferror(f.get())) {
        *why = std::string(l.source) + ": " + std::strerror(errno);
        return false;
    }
    if (!end_targets(l)) {
        *why = l.refused;
        return false;
    }
    return true;
}

}  // namespace tervalin
