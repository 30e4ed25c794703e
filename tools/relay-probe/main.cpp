/*
 * Program entry point; it passes the arguments to probe::main and returns its exit status.
 */
#include "tools/relay-probe/probe.hpp"

int main(int argc, char** argv) { return probe::main(argc, argv); }
