// The error codes' wire names, written once: the develop worker sends them and the agent reads
// them back, so both sides of the pipe take them from this table.
#include "base/error_code.hpp"

#include <array>
#include <cerrno>
#include <utility>

namespace trevane::base {

namespace {

constexpr std::array<std::pair<ErrorCode, std::string_view>, 11> kNames{{
    {ErrorCode::unreadable, "unreadable"},
    {ErrorCode::not_found, "not_found"},
    {ErrorCode::unsupported, "unsupported"},
    {ErrorCode::too_large, "too_large"},
    {ErrorCode::disk_full, "disk_full"},
    {ErrorCode::access_denied, "access_denied"},
    {ErrorCode::write_failed, "write_failed"},
    {ErrorCode::timeout, "timeout"},
    {ErrorCode::crashed, "crashed"},
    {ErrorCode::cancelled, "cancelled"},
    {ErrorCode::other, "other"},
}};

}  // namespace

std::string_view code_name(ErrorCode code) {
  for (const auto& [c, name] : kNames)
    if (c == code) return name;
  return "other";
}

std::optional<ErrorCode> code_from_name(std::string_view name) {
  for (const auto& [c, n] : kNames)
    if (n == name) return c;
  return std::nullopt;
}

ErrorCode code_of(const std::exception& e) {
  const auto* coded = dynamic_cast<const CodedError*>(&e);
  return coded ? coded->code() : ErrorCode::other;
}

ErrorCode code_of_errno(int err, ErrorCode otherwise) {
  if (err == ENOSPC || err == EDQUOT) return ErrorCode::disk_full;
  if (err == EACCES || err == EPERM || err == EROFS) return ErrorCode::access_denied;
  return otherwise;
}

}  // namespace trevane::base
