// What went wrong, as a machine decides on it. The French message a person reads travels beside
// the code, but no decision is ever taken on its words: the agent pauses for a full disk, gives a
// killed worker another try and marks an unreadable photo by the code alone, and the code's name
// is what crosses the develop worker's pipe.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trevane::base {

enum class ErrorCode {
  unreadable,     // the file is not a photo we can decode (corrupt, cut short, empty)
  not_found,      // the file is gone
  unsupported,    // a valid file of a kind we do not decode (animated WebP, odd PNG)
  too_large,      // refused before allocating: more pixels than a decoder accepts
  disk_full,      // a write met ENOSPC (or EDQUOT): the folder's fault, not the photo's
  access_denied,  // a read or write refused by permissions or a read-only file system
  write_failed,   // any other failed write or encoding of the output
  timeout,        // the work took longer than its time limit
  crashed,        // the process doing the work died under it
  cancelled,      // a stop abandoned the work
  other,
};

// A failure with its code, beside its French message (what()): the base of every error that
// crosses a boundary where a machine decides on it.
class CodedError : public std::runtime_error {
 public:
  CodedError(ErrorCode code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_;
};

// The code of `e` when it carries one, else `other`.
ErrorCode code_of(const std::exception& e);

// The stable wire name ("disk_full"), and back; an unknown name reads as absent.
std::string_view code_name(ErrorCode code);
std::optional<ErrorCode> code_from_name(std::string_view name);

// The code of a failed read or write's errno: disk_full, access_denied, or `otherwise`.
ErrorCode code_of_errno(int err, ErrorCode otherwise);

}  // namespace trevane::base
