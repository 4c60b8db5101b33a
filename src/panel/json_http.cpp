#include "panel/json_http.hpp"

#include <charconv>

#include "base/base64.hpp"

namespace trevane::panel {

// The base class is initialised first and copies detail_, so moving from it afterwards is fine.
HttpError::HttpError(int status_, std::string detail_)
    : std::runtime_error(detail_), status(status_), detail(std::move(detail_)) {}

std::string reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Error";
  }
}

void send_json(httplib::Response& res, const ojson& body, int status) {
  res.status = status;
  // Replacement rather than an exception: a photo name that is not UTF-8 must still list.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                  "application/json");
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
  send_json(res, ojson{{"detail", detail}}, status);
}

RequestBody::RequestBody(const std::string& text, bool optional_body) {
  if (text.empty() && optional_body) {
    body_ = json::object();
    return;
  }
  try {
    body_ = json::parse(text);
  } catch (const json::parse_error&) {
    throw HttpError(422, "corps de requête : JSON invalide");
  } catch (const json::out_of_range&) {
    // A number beyond what a double holds (1e400) is no value any field could take.
    throw HttpError(422, "corps de requête : nombre hors limites");
  }
  if (!body_.is_object()) throw HttpError(422, "corps de requête : objet JSON attendu");
}

// The pointer leads into body_, so it is valid only as long as this RequestBody. A field holding
// JSON null is found, not reported as missing.
const json* RequestBody::field(const char* name) const {
  auto it = body_.find(name);
  return it == body_.end() ? nullptr : &*it;
}

void RequestBody::refuse(const char* name, const char* expected) const {
  throw HttpError(422, std::string("champ « ") + name + " » : " + expected);
}

std::string RequestBody::text(const char* name, const std::string& fallback) const {
  const json* f = field(name);
  if (!f) return fallback;
  if (!f->is_string()) refuse(name, "texte attendu");
  return f->get<std::string>();
}

// Presence is checked here and the type in text(), so an empty string passes as a supplied value.
std::string RequestBody::required_text(const char* name) const {
  if (!field(name)) refuse(name, "champ requis");
  return text(name);
}

std::optional<std::string> RequestBody::optional_text(const char* name) const {
  const json* f = field(name);
  // Here null counts as absent, whereas text() refuses it as a wrong type.
  if (!f || f->is_null()) return std::nullopt;
  if (!f->is_string()) refuse(name, "texte attendu");
  return f->get<std::string>();
}

bool RequestBody::boolean(const char* name, bool fallback) const {
  const json* f = field(name);
  if (!f) return fallback;
  if (!f->is_boolean()) refuse(name, "booléen attendu");
  return f->get<bool>();
}

double RequestBody::number(const char* name, double fallback) const {
  const json* f = field(name);
  if (!f) return fallback;
  // Integers qualify too: both 3 and 3.0 are read as 3.0.
  if (!f->is_number()) refuse(name, "nombre attendu");
  return f->get<double>();
}

std::int64_t RequestBody::integer(const char* name, std::int64_t fallback) const {
  const json* f = field(name);
  if (!f) return fallback;
  // Stricter than number(): 3 is accepted, but 3.0 is stored as a floating value and refused.
  if (!f->is_number_integer()) refuse(name, "entier attendu");
  return f->get<std::int64_t>();
}

std::int64_t RequestBody::required_integer(const char* name) const {
  if (!field(name)) refuse(name, "champ requis");
  return integer(name, 0);
}

json RequestBody::object(const char* name) const {
  const json* f = field(name);
  if (!f) return json::object();
  if (!f->is_object()) refuse(name, "objet attendu");
  return *f;
}

// Only the array itself is checked; its elements may be of mixed types, and the caller must check
// them.
std::vector<json> RequestBody::list(const char* name, std::vector<json> fallback) const {
  const json* f = field(name);
  if (!f) return fallback;
  if (!f->is_array()) refuse(name, "liste attendue");
  return f->get<std::vector<json>>();
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Present but empty counts as supplied: `?name=` returns an empty text.
std::string required_query(const httplib::Request& req, const char* name) {
  if (!req.has_param(name))
    throw HttpError(422, std::string("paramètre « ") + name + " » : requis");
  return req.get_param_value(name);
}

std::int64_t integer_query(const httplib::Request& req, const char* name, std::int64_t fallback) {
  if (!req.has_param(name)) return fallback;
  const std::string v = req.get_param_value(name);
  std::int64_t out = 0;
  // from_chars does not accept a leading plus sign, so one is stepped over.
  const char* begin = v.data() + (!v.empty() && v[0] == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(begin, v.data() + v.size(), out);
  // The number must fill the whole value: "12px" stops early and is refused, as are an empty value
  // and one too large for 64 bits.
  if (ec != std::errc() || end != v.data() + v.size() || begin == end)
    throw HttpError(422, std::string("paramètre « ") + name + " » : entier attendu");
  return out;
}

std::string jpeg_data_url(const std::vector<std::uint8_t>& jpeg) {
  return "data:image/jpeg;base64," + base::base64_encode(jpeg);
}

}  // namespace trevane::panel
