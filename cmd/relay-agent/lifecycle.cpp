#include "cmd/relay-agent/lifecycle.hpp"

namespace agent {

// TODO(foundation): start-up and shutdown sequence.
int run(int, char**) { return 1; }

}  // namespace agent
