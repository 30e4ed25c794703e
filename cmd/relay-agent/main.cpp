#include <cstdio>
#include <cstdlib>

#include "cmd/relay-agent/lifecycle.hpp"

int main(int argc, char** argv) {
  const int status = agent::run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing is joined at shutdown: detached tasks end with the process.
  std::_Exit(status);
}
