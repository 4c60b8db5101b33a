// How every route speaks: JSON in, JSON out, and every failure a JSON object with one text field
// `detail` and a status (400 bad input, 401 not signed in, 403 foreign host or page, 404 not
// found, 409 a run is active, 415 a body not declared JSON, 422 malformed body, 500 unexpected,
// 502 the service failed), never an
// HTML page. Handlers throw HttpError where they decide; the route wrapper answers it.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevane::panel {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, std::string detail);
  int status;
  std::string detail;
};

// The standard reason phrase of an HTTP status ("Not Found").
std::string reason_phrase(int status);

void send_json(httplib::Response& res, const ojson& body, int status = 200);
void send_detail(httplib::Response& res, int status, const std::string& detail);

// A JSON request body read field by field: a missing field takes its default, a field of the
// wrong type or a missing required field is refused with 422 naming it.
class RequestBody {
 public:
  // `optional_body`: a missing (empty) body counts as an empty object.
  RequestBody(const std::string& text, bool optional_body = false);

  std::string text(const char* name, const std::string& fallback = {}) const;
  std::string required_text(const char* name) const;
  std::optional<std::string> optional_text(const char* name) const;
  bool boolean(const char* name, bool fallback) const;
  double number(const char* name, double fallback) const;
  std::int64_t integer(const char* name, std::int64_t fallback) const;
  std::int64_t required_integer(const char* name) const;
  json object(const char* name) const;  // empty object when missing
  std::vector<json> list(const char* name, std::vector<json> fallback) const;

 private:
  const json* field(const char* name) const;
  [[noreturn]] void refuse(const char* name, const char* expected) const;
  json body_;
};

// The text without surrounding white space.
std::string trimmed(const std::string& s);

// Query parameters: required ones missing, or integers that do not parse, are refused with 422.
std::string required_query(const httplib::Request& req, const char* name);
std::int64_t integer_query(const httplib::Request& req, const char* name, std::int64_t fallback);

// "data:image/jpeg;base64," and the standard Base64 of the bytes, with padding.
std::string jpeg_data_url(const std::vector<std::uint8_t>& jpeg);

}  // namespace trevane::panel
