/*
 * Looks at the group and other read bits of the mode that stat reports; any stat failure reads as
 * false.
 */
#include "cmd/relay-agent/platform/file_access.hpp"

#include <sys/stat.h>

namespace agent {

bool readableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace agent
