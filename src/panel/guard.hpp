// The request guard: the page and its API answer only requests addressed to this machine's
// loopback names (a web page elsewhere cannot reach them through DNS rebinding) and, under /api/,
// only requests carrying this process's session token. A request that changes something must
// also come from our own page: the token in its header (a cookie alone is sent by the browser
// for any page of the same site, and every port of 127.0.0.1 is the same site), an Origin, when
// the browser names one, equal to ours, and a JSON body declared as such (a form or a
// `text/plain` fetch is sent without the preflight that a JSON one needs). Pure functions here;
// the server installs them in front of every route.
#pragma once

#include <optional>
#include <string>

namespace trevane::panel {

inline constexpr const char* TOKEN_COOKIE = "trevane_token";
inline constexpr const char* TOKEN_HEADER = "x-trevane-token";

// The host part of a Host header, port removed, lower-cased; a bracketed IPv6 literal keeps its
// brackets ("[::1]:8788" gives "[::1]").
std::string host_of(const std::string& host_header);
bool host_allowed(const std::string& host_header);

// The token a request supplies: the first non-empty of the cookie, the header and the query
// parameter `t`, in that order, so a stale cookie is never overridden by a value from the URL.
std::string supplied_token(const std::optional<std::string>& cookie_header,
                           const std::string& token_header, const std::string& query_token);

// The value of one cookie in a Cookie header; absent when not there.
std::optional<std::string> cookie_value(const std::string& cookie_header, const std::string& name);

// Whether the method can change state: everything but GET, HEAD and OPTIONS.
bool changes_state(const std::string& method);

// Whether an Origin header names the application's own origin: `http://` and the request's Host,
// compared without regard to case. "null" (a sandboxed or file page) never does.
bool same_origin(const std::string& origin, const std::string& host_header);

// Whether a Content-Type is application/json, parameters (charset) allowed.
bool is_json_media_type(const std::string& content_type);

// Compares in time independent of where the texts first differ. An empty expected token matches
// nothing: no token is never a way to turn the check off.
bool same_token(const std::string& supplied, const std::string& expected);

// 24 random bytes from the system's secure source, URL-safe Base64 without padding (32 chars).
std::string new_session_token();

// The process's token: the one given (TREVANE_TOKEN, for scripts and tests that drive the page),
// or a new one when none or an empty one is given.
std::string session_token(const char* given);

}  // namespace trevane::panel
