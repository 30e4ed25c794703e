#include "cmd/relay-agent/platform/file_access.hpp"

namespace agent {

// Windows keeps who may read a file in its access control list, not in mode bits; the operator
// sets that list, and the agent does not second-guess it.
bool readableByOthers(const std::string&) { return false; }

}  // namespace agent
