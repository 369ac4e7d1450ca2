/*
 * Turns a list of destinations, from a file or standard input, into strings appended to the
 * caller's vector. The whole text is read before it is split into lines, so a failed open or read
 * sets why and leaves out unchanged.
 */
#include "run/targets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tervalin {

std::vector<std::string> parse_targets(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // A final newline leaves at equal to the size, which gives one empty line that is skipped:
    // "a\n" is read at 0 and 2, and 3 ends the loop.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        std::size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        // Carriage return is included so that lines ending in CR LF lose it.
        const char* blanks = " \t\r\f\v";
        std::size_t first = line.find_first_not_of(blanks);
        if (first != std::string::npos) {
            std::size_t last = line.find_last_not_of(blanks);
            out.push_back(line.substr(first, last - first + 1));
        }
        at = end + 1;
    }
    return out;
}

bool read_targets(const char* file, std::vector<std::string>* out, std::string* why) {
    bool from_stdin = std::strcmp(file, "-") == 0;
    struct closer {
        bool close;
        void operator()(std::FILE* f) const {
            if (close)
                std::fclose(f);
        }
    };
    // The deleter carries a flag so that standard input stays open for the process.
    std::unique_ptr<std::FILE, closer> f(from_stdin ? stdin : std::fopen(file, "r"), closer{!from_stdin});
    if (!f) {
        *why = std::string(file) + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
        text.append(buf, n);
    if (std::ferror(f.get())) {
        *why = std::string(from_stdin ? "standard input" : file) + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> list = parse_targets(text);
    out->insert(out->end(), list.begin(), list.end());
    return true;
}

}  // namespace tervalin
