#pragma once

// What the host says about who may read a file.

#include <string>

namespace agent {

/// Whether users other than the file's owner may read `path` (its group or everyone). False
/// when that cannot be told, the file is gone, or the platform keeps no such bits.
bool readableByOthers(const std::string& path);

}  // namespace agent
