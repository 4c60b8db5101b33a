// Text repair for what the looks tools read and write: preset files are decoded as UTF-8 with
// undecodable bytes replaced (a preset saved in Latin-1 by an old tool still loads), and .cube
// titles are written as plain ASCII.
#pragma once

#include <string>
#include <string_view>

namespace trevane::looks {

// Valid UTF-8: each ill-formed sequence (maximal invalid subpart, as Unicode recommends) becomes
// U+FFFD; overlong forms, surrogates and code points above U+10FFFF are ill-formed.
std::string utf8_replacing_invalid(std::string_view bytes);

// The title as printable ASCII without double quotes: accented Latin letters lose their accents
// (é -> e, œ -> oe), typographic quotes and dashes become ASCII ones, " becomes ', control
// characters become spaces, anything else (and bytes that are not UTF-8) becomes ?.
std::string ascii_title(std::string_view utf8);

}  // namespace trevane::looks
