#pragma once

namespace agent {

/// Runs the agent: start-up, the wait for a stop signal, shutdown. Returns the exit status:
/// 0 after a normal stop or help, 1 for a start-up failure, 2 for a command-line error.
int run(int argc, char** argv);

}  // namespace agent
