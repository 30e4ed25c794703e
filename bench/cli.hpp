#pragma once

// Command-line handling shared by the benchmark's programs: "--name value" pairs, looked up by
// name, and IP:PORT endpoints.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bench/batch_io.hpp"

namespace bench {

class Args {
 public:
  Args(int argc, char** argv);

  /// The value of --name, or `fallback`.
  std::string text(const std::string& name, const std::string& fallback = "");
  /// The value of --name as a number, or `fallback`; a malformed number makes ok() false.
  double number(const std::string& name, double fallback);
  bool has(const std::string& name) const { return values_.contains(name); }

  /// False when an argument was malformed or a value was not a number.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::map<std::string, std::string> values_;
  std::string error_;
};

/// "IP:PORT" or "[IPv6]:PORT". Nothing when it does not parse.
std::optional<Endpoint> parseEndpoint(std::string_view text);

}  // namespace bench
