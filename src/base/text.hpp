// UTF-8, decoded by the Unicode standard's table of well-formed byte sequences (ch. 3, table
// 3-7): overlong forms, surrogates and code points above U+10FFFF are ill-formed. File names,
// service answers and preset files arrive with whatever bytes their writer chose.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trevane::base {

// The code point at s[i], advancing i past it; nothing for an ill-formed sequence, with i
// advanced past its maximal invalid subpart (at least one byte), as Unicode recommends.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i);

void append_utf8(std::string& out, char32_t c);

// Whether the whole text is well-formed UTF-8 (JSON texts must be).
bool valid_utf8(std::string_view s);

// The first `count` characters (code points, not bytes): a cut never ends inside a character.
std::string cut_chars(std::string_view s, std::size_t count);

}  // namespace trevane::base
