// The destinations of a run that measures several: the operands, then the
// list that --targets names.
#pragma once

#include <string>
#include <vector>

namespace tervalin {

// The destinations a list names: one a line, without the blanks around it;
// '#' starts a comment that runs to the end of its line, and lines left
// empty are skipped.
std::vector<std::string> parse_targets(const std::string& text);

// Reads the list in file ("-": standard input) and appends its
// destinations to out. False, with the reason, when it cannot be read.
bool read_targets(const char* file, std::vector<std::string>* out, std::string* why);

}  // namespace tervalin
