// The one "abandoned by a stop" of the service's calls, thrown by the transport and passed
// through the client unchanged to the agent.
#pragma once

#include <stdexcept>

namespace trevane::service {

// The call was abandoned because the calling thread's cancel flag turned true (a stop). Neither
// an ApiError nor a transport failure: nothing is known of the service's side, so the caller
// neither counts a failed try nor gives up; whatever the call was doing is left as it stood.
class Cancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace trevane::service
