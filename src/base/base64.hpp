// Base64 through OpenSSL's codec: the standard alphabet with padding (data: URLs, protobuf's JSON
// byte strings) and the URL-safe alphabet without padding (the session token).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trevane::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes);

// Standard alphabet; the padding may be left out. Nothing when the text is not base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace trevane::base
