/*
 * Reads files and directories eagerly into memory and turns system errors into messages that carry
 * the path.
 */
#include "util/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace util {

namespace fs = std::filesystem;

Result<std::string> ReadFile(const std::string& path) {
  std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path.c_str(), "rb"), fclose);
  if (!f) return errorf("open {}: {}", path, std::strerror(errno));
  std::string out;
  char buf[16384];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on failure; only ferror tells them apart.
  if (ferror(f.get())) return errorf("read {}: {}", path, std::strerror(errno));
  return out;
}

Result<std::vector<fs::directory_entry>> ReadDirSorted(const std::string& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // A failing increment sets ec and ends the loop; the partial list is then discarded.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return errorf("open {}: {}", dir, ec.message());
  // Directory iteration has no defined order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

}  // namespace util
