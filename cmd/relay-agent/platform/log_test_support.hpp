#pragma once

// For tests that read the agent's log: the shape of its date prefix.

#include <cstddef>
#include <string_view>

namespace agent::testing {

/// Whether `line` starts with the log prefix "yyyy/mm/dd hh:mm:ss ".
inline bool hasDatePrefix(std::string_view line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace agent::testing
