// The names of the apps running now, for the app choices of monitor
// triggers: the user's own programs, not the system's.
#pragma once

#include <string>
#include <vector>

#include "collectors/snapshot.hpp"

namespace vantrel {

// First one wins among names alike in any case; this program, critical
// processes, blank names and apps running only system programs are left out.
std::vector<std::string> running_app_names(const collectors::MonitorSnapshot& snapshot);

}  // namespace vantrel
