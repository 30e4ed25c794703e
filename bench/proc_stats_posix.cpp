/*
 * Reads figures about a process or a network namespace from the Linux /proc text files. Each
 * function loads one whole file with readFile, splits the lines it needs into blank-separated
 * words and turns decimal fields into numbers with number. No state is kept between calls, so
 * every call is a fresh snapshot, and a file that cannot be opened gives nothing.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "bench/proc_stats.hpp"

namespace bench {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  // A pid that no longer exists has no /proc directory, so the open fails here and the caller gets
  // nothing.
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs of blanks and tabs count as one separator, so the aligned columns in /proc files split
// cleanly.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream s{std::string(line)};
  std::string w;
  while (s >> w) {
    out.push_back(w);
  }
  return out;
}

// A decimal counter; 0 for anything else, which /proc never writes where these are read.
std::uint64_t number(std::string_view w) {
  std::uint64_t v = 0;
  (void)std::from_chars(w.data(), w.data() + w.size(), v);
  return v;
}

}  // namespace

std::optional<std::uint64_t> processCpuNanos(int pid) {
  const auto text = readFile(fmt::format("/proc/{}/stat", pid));
  if (!text) {
    return std::nullopt;
  }
  // The command name sits in parentheses and may hold blanks: count fields after the last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  const auto fields = words(std::string_view(*text).substr(close + 1));
  // After the name: state is field 3, utime field 14 and stime field 15 (proc(5)).
  if (fields.size() < 13) {
    return std::nullopt;
  }
  // With the ')' cut off, fields[0] is the state, so fields[11] and fields[12] are utime and stime
  // in clock ticks.
  const std::uint64_t ticks = number(fields[11]) + number(fields[12]);
  const long hz = ::sysconf(_SC_CLK_TCK);
  // At 100 ticks a second one tick is 10,000,000 ns, so 250 ticks give 2,500,000,000 ns. A failed
  // sysconf falls back to 100.
  return ticks * (1'000'000'000ULL / static_cast<std::uint64_t>(hz > 0 ? hz : 100));
}

std::optional<std::uint64_t> processRssBytes(int pid) {
  const auto text = readFile(fmt::format("/proc/{}/status", pid));
  if (!text) {
    return std::nullopt;
  }
  std::istringstream s(*text);
  std::string line;
  while (std::getline(s, line)) {
    if (line.starts_with("VmRSS:")) {
      const auto w = words(line);
      if (w.size() >= 2) {
        // A line such as "VmRSS:   12345 kB" splits into three words, and 12345 kB gives
        // 12,641,280 bytes. A process whose status has no VmRSS line gives nothing.
        return number(w[1]) * 1024;  // kB
      }
    }
  }
  return std::nullopt;
}

std::optional<UdpCounters> udpCounters(int pid) {
  const auto text =
      readFile(pid == 0 ? std::string("/proc/net/snmp") : fmt::format("/proc/{}/net/snmp", pid));
  if (!text) {
    return std::nullopt;
  }
  // Two "Udp:" lines: the names, then the values.
  std::istringstream s(*text);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(s, line)) {
    // "UdpLite:" lines do not match, because the fifth character there is 'L', not ':'.
    if (!line.starts_with("Udp:")) {
      continue;
    }
    if (names.empty()) {
      names = words(line);
      continue;
    }
    const auto values = words(line);
    UdpCounters c;
    // Columns are matched by name, so their order in the file does not matter. Index 0 is the
    // "Udp:" label itself.
    for (std::size_t i = 1; i < names.size() && i < values.size(); ++i) {
      const std::uint64_t v = number(values[i]);
      if (names[i] == "InDatagrams") {
        c.inDatagrams = v;
      } else if (names[i] == "InErrors") {
        c.inErrors = v;
      } else if (names[i] == "RcvbufErrors") {
        c.receiveBufferErrors = v;
      } else if (names[i] == "SndbufErrors") {
        c.sendBufferErrors = v;
      }
    }
    return c;
  }
  return std::nullopt;
}

}  // namespace bench
