#include "util/template_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "util/log.h"

namespace util {

namespace fs = std::filesystem;

Error TemplateDir::Load(const std::string& dir) {
  root_ = TemplateSet();
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    Error err = errorf("open {}: {}", dir, ec.message());
    VLOG("failed to load templates: {}", err);
    return err;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  for (const auto& e : entries) {
    std::error_code sec;
    if (!e.is_regular_file(sec) || e.is_symlink(sec)) continue;
    std::string name = e.path().filename().string();
    auto text = ReadTemplateFile(e.path().string());
    if (!text) {
      VLOG("template file read: {}", text.error());
      return text.error();
    }
    if (Error err = root_.Add(name, std::move(*text))) {
      VLOG("bad template: {}: {}", name, err);
      return err;
    }
  }
  // References between templates can only be checked once all are read.
  std::string bad;
  if (Error err = root_.Check(&bad)) {
    VLOG("bad template: {}: {}", bad, err);
    return err;
  }
  return {};
}

Result<std::string> TemplateDir::Execute(std::string_view name, const TemplateData& data) const {
  std::string out;
  if (Error err = root_.Execute(name, data, out)) {
    VLOG("failed to execute template: {}", err);
    return err;
  }
  return out;
}

}  // namespace util
