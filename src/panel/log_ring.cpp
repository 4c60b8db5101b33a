// The rings are templates (log_ring.hpp); this file keeps their one instantiation of each kind.
#include "panel/log_ring.hpp"

namespace trevane::panel {

template class Ring<std::string>;
template class Ring<agent::RunEvent>;

}  // namespace trevane::panel
