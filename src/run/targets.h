// The destinations of a run that measures several: the operands, then the
// list that --targets names.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tervalin {

// The longest line of a list (its line end aside), and the most
// destinations one list may name.
constexpr std::size_t max_target_line = 1024;
constexpr std::size_t max_targets = 1000000;

// One destination of the run: a name or address, or a line of the list
// that names none it can take (error: its message, with the program's name
// and without a line end; the destination is then the line's text).
struct target_entry {
    std::string name;
    std::string error;
};

// A list as it is read: a line at a time, each cut at its '#' comment
// (one at the start of the line or after a blank) and split at blanks.
// A line of one word is a destination, one of more words an entry with its
// error, one of none is passed over. A destination given again, here or
// among the operands, is taken once: the later mention only has its note.
// The list is refused (refused says why) at a line longer than
// max_target_line bytes or a destination beyond max_targets; nothing after
// that is read.
struct target_list {
    const char* source = "the list";   // as the messages name it: the file, or "standard input"
    std::vector<target_entry> entries;
    std::vector<std::string> notes;     // lines for standard error, each with its line end
    std::string refused;                // without the program's name or a line end
    std::set<std::string, std::less<>> seen;
    std::size_t named = 0;              // the list's lines that named something
    std::string line;                   // the line being read
    std::size_t line_no = 0;            // lines ended so far
};

// Takes the operands given before the list, in their order.
void add_operands(target_list& l, const std::vector<std::string>& operands);
// Reads the next bytes of the list; false once it is refused.
bool feed_targets(target_list& l, std::string_view bytes);
// Ends the list: its last line, when no line end closed it.
bool end_targets(target_list& l);

// A whole list in one text: its destinations' names and the messages of
// its refused lines, in order (for the tests and the fuzzer).
target_list parse_targets(std::string_view text, const char* source = "the list");

// Reads the list in file ("-": standard input) into l, a piece at a time,
// no more than its bounds. False, with l.refused or the reason it cannot be
// read in why, when it cannot be taken.
bool read_targets(const char* file, target_list& l, std::string* why);

}  // namespace tervalin
