// Names as text: a host's name comes from the name service (a reverse or a
// forward lookup) or from whoever gave the destination, and may hold any
// bytes. Every writer shows it in one form that is safe on a terminal and
// valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tervalin {

// The longest name shown whole, in bytes: the longest a domain name can be.
inline constexpr std::size_t shown_name_bytes = 253;

// What ends a name cut to shown_name_bytes.
inline constexpr const char* cut_mark = "...";

// The name as it is shown: as shown_text gives it, and a name longer than
// shown_name_bytes by its first shown_name_bytes bytes (fewer where a
// character would be split) followed by cut_mark. An ordinary name is its
// own shown form.
std::string shown_name(std::string_view name);

// Text of the outside (a name, a word of the command line) as it is shown,
// whole: each printable character as it is; a backslash as "\\"; each byte
// of a control character (C0, DEL, C1, the line and paragraph separators,
// the bidirectional controls) and each byte that is not part of
// well-formed UTF-8 (a stray continuation byte, an overlong form, a
// surrogate, beyond U+10FFFF, a sequence cut short) as "\xHH", in
// lower-case hex. The result holds no control character and is valid
// UTF-8, and tells the text's bytes exactly.
std::string shown_text(std::string_view text);

// The length of the well-formed UTF-8 sequence at s[i] and its code point,
// or 0 when the bytes there are none (a stray byte, an overlong form, a
// surrogate, beyond U+10FFFF, cut short). i < s.size().
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t* cp);

}  // namespace tervalin
