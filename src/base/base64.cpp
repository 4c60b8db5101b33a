// Base64 over EVP_EncodeBlock / EVP_DecodeBlock, which work on whole blocks: the padding is
// added and taken off here.
#include "base/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace trevane::base {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64url_encode_unpadded(std::span<const std::uint8_t> bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string block(text);
  // EVP_DecodeBlock wants whole four-character groups and would take a blank for the end.
  if (block.find_first_of(" \t\r\n\f\v") != std::string::npos) return std::nullopt;
  if (block.size() % 4 == 1) return std::nullopt;
  while (block.size() % 4 != 0) block.push_back('=');
  // Padding only at the end of the last group, at most two characters of it.
  const std::size_t first_pad = block.find('=');
  if (first_pad != std::string::npos &&
      (first_pad + 2 < block.size() || block.find_first_not_of('=', first_pad) != std::string::npos))
    return std::nullopt;
  const std::size_t padding = first_pad == std::string::npos ? 0 : block.size() - first_pad;
  std::string out(block.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(block.data()),
                                static_cast<int>(block.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace trevane::base
