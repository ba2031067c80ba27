// Whole files and directory listings.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace util {

// Reads a whole file; an unreadable file or a directory is an error
// ("open PATH: why", "read PATH: why").
Result<std::string> ReadFile(const std::string& path);

// The entries of dir, sorted by file name; an unreadable directory is an
// error ("open DIR: why").
Result<std::vector<std::filesystem::directory_entry>> ReadDirSorted(const std::string& dir);

}  // namespace util
