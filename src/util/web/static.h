// Static files: the assets directory and single files.
#pragma once

#include <string>
#include <string_view>

#include "util/web/http.h"

namespace util::web {

// The media type for a file name's extension, or "application/octet-stream".
std::string_view ContentTypeFor(std::string_view name);

// Serves the files below dir: the request path with strip_prefix cut off
// names the file. Missing files and directories get 404 (no listings).
Handler FileServer(std::string dir, std::string strip_prefix);

// Serves one file; 404 when it is missing.
Handler ServeFile(std::string path);

}  // namespace util::web
