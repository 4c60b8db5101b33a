#include "panel/guard.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "base/base64.hpp"

namespace trevane::panel {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string host_of(const std::string& host_header) {
  std::string host;
  if (!host_header.empty() && host_header[0] == '[') {
    const auto close = host_header.find(']');
    host = close == std::string::npos ? host_header : host_header.substr(0, close + 1);
  } else {
    host = host_header.substr(0, host_header.find(':'));
  }
  return lower(host);
}

bool host_allowed(const std::string& host_header) {
  const std::string host = host_of(host_header);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::optional<std::string> cookie_value(const std::string& cookie_header, const std::string& name) {
  std::size_t pos = 0;
  while (pos < cookie_header.size()) {
    auto end = cookie_header.find(';', pos);
    if (end == std::string::npos) end = cookie_header.size();
    std::string pair = cookie_header.substr(pos, end - pos);
    // Advanced before the checks below, so that `continue` moves on to the next pair.
    pos = end + 1;
    const auto first = pair.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    pair.erase(0, first);
    // Only the first `=` separates, so a value may hold more: `a=b=c` gives `b=c` for `a`.
    const auto eq = pair.find('=');
    if (eq == std::string::npos || pair.substr(0, eq) != name) continue;
    std::string value = pair.substr(eq + 1);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::string supplied_token(const std::optional<std::string>& cookie_header,
                           const std::string& token_header, const std::string& query_token) {
  if (cookie_header)
    if (auto c = cookie_value(*cookie_header, TOKEN_COOKIE); c && !c->empty()) return *c;
  if (!token_header.empty()) return token_header;
  return query_token;
}

bool changes_state(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool same_origin(const std::string& origin, const std::string& host_header) {
  return !host_header.empty() && lower(origin) == "http://" + lower(host_header);
}

bool is_json_media_type(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  const auto first = type.find_first_not_of(" \t");
  const auto last = type.find_last_not_of(" \t");
  type = first == std::string::npos ? "" : type.substr(first, last - first + 1);
  return lower(type) == "application/json";
}

bool same_token(const std::string& supplied, const std::string& expected) {
  return !expected.empty() && supplied.size() == expected.size() &&
         CRYPTO_memcmp(supplied.data(), expected.data(), expected.size()) == 0;
}

std::string new_session_token() {
  std::array<unsigned char, 24> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) throw std::runtime_error("source d'aléa du système indisponible");
    got += static_cast<std::size_t>(n);
  }
  return base::base64url_encode_unpadded(bytes);
}

std::string session_token(const char* given) {
  return given && *given ? std::string(given) : new_session_token();
}

}  // namespace trevane::panel
