// bench-forwarder: the bare UDP forwarder the benchmark measures relays against.
//
//   bench-forwarder --listen IP:PORT --advertise IP --username U --password P [--max-seconds N]

#include <cstdio>

#include "bench/cli.hpp"
#include "bench/forwarder.hpp"

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  bench::ForwarderOptions o;
  const auto listen = bench::parseEndpoint(args.text("listen", "127.0.0.1:0"));
  std::error_code ec;
  o.advertised = asio::ip::make_address(args.text("advertise", ""), ec);
  o.username = args.text("username");
  o.password = args.text("password");
  o.maxRun = std::chrono::seconds(static_cast<long>(args.number("max-seconds", 900)));
  if (!listen || ec || o.username.empty() || !args.ok()) {
    std::fprintf(stderr,
                 "usage: bench-forwarder --listen IP:PORT --advertise IP --username U "
                 "--password P [--max-seconds N]\n%s\n",
                 args.error().c_str());
    return 2;
  }
  o.listen = *listen;
  bench::raiseFileLimit(65536);
  if (auto r = bench::runForwarder(o); !r) {
    std::fprintf(stderr, "bench-forwarder: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
