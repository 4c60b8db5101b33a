// The failures of the looks tools, as exceptions whose what() is the French text the user reads.
// Image decoding and file-writing failures keep the develop engine's own types (ImageError): the
// command lines and the panel catch both the same way.
#pragma once

#include <stdexcept>

namespace trevane::looks {

class LookError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A preset that cannot be read or parsed. what() is the reason alone: the LUT import shows it
// after "Preset illisible : ".
class PresetError : public LookError {
 public:
  using LookError::LookError;
};

// A graded HALD image that is not exactly the size it was created at (cropped or resized): the
// panel answers it with a 400.
class HaldSizeError : public LookError {
 public:
  using LookError::LookError;
};

}  // namespace trevane::looks
