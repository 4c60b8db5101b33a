// Hex of every nibble; base64 through OpenSSL against the RFC 4648 vectors, the session token's URL-safe form, and the
// byte strings of the scene models (padded or not, every byte value).
#include "base/base64.hpp"
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevane::base {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64, KnownVectorsBothWays) {
  struct Case {
    std::string plain, encoded;
  };
  // RFC 4648 section 10, and bytes that use the two alphabets' last characters.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg=="},
                                         {"fo", "Zm8="},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="},
                                         {"fooba", "Zm9vYmE="},
                                         {"foobar", "Zm9vYmFy"},
                                         {"\xfb\xff\xbf", "+/+/"},
                                         {std::string("\0\0\0\0", 4), "AAAAAA=="}}) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.plain);
    std::string unpadded = c.encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64_decode(unpadded), c.plain);
  }
}

TEST(Base64, UrlSafeUnpaddedForm) {
  EXPECT_EQ(base64url_encode_unpadded(bytes_of("\xfb\xff\xbf")), "-_-_");
  EXPECT_EQ(base64url_encode_unpadded(bytes_of("fo")), "Zm8");
  // The session token: 24 bytes, 32 characters.
  EXPECT_EQ(base64url_encode_unpadded(bytes_of(std::string(24, '\x5a'))).size(), 32u);
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len : {253u, 254u, 255u, 256u}) {
    const std::string part = all.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(bytes_of(part))), part) << len;
  }
}

TEST(Base64, MalformedTextIsRefused) {
  for (const char* bad : {"Zm9v!", "Zm9vY", "Zm 9v", "Z===", "Zg==Zg==", "Zm=v", "Zm9v\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64_decode(bad), std::nullopt);
  }
}

TEST(Hex, EveryNibbleLowerCase) {
  EXPECT_EQ(hex(std::string("\x00\x01\x9a\xbf\xf0\xff", 6)), "00019abff0ff");
  EXPECT_EQ(hex("IMG_1 é.jpg"), "494d475f3120c3a92e6a7067");
  EXPECT_EQ(hex(""), "");
}

}  // namespace
}  // namespace trevane::base
