/*
 * Reads a directory of template files into a TemplateSet and renders from it, logging failures as
 * it returns them. Load changes the set without a lock, so no Execute may run beside it.
 */
#include "util/template_dir.h"

#include "util/files.h"
#include "util/log.h"

namespace util {

Error TemplateDir::Load(const std::string& dir) {
  // Emptied first, so a directory that cannot be read leaves no templates, not the former ones.
  root_ = TemplateSet();
  auto entries = ReadDirSorted(dir);
  if (!entries) {
    VLOG("failed to load templates: {}", entries.error());
    return entries.error();
  }

  for (const auto& e : *entries) {
    std::error_code sec;
    // is_regular_file follows links, hence the second test; a file whose status cannot be read is
    // skipped.
    if (!e.is_regular_file(sec) || e.is_symlink(sec)) continue;
    std::string name = e.path().filename().string();
    auto text = ReadFile(e.path().string());
    if (!text) {
      VLOG("template file read: {}", text.error());
      return text.error();
    }
    if (Error err = root_.Add(name, std::move(*text)); !err.ok()) {
      VLOG("bad template: {}: {}", name, err);
      return err;
    }
  }
  // References between templates can only be checked once all are read.
  std::string bad;
  if (Error err = root_.Check(&bad); !err.ok()) {
    VLOG("bad template: {}: {}", bad, err);
    return err;
  }
  return {};
}

Result<std::string> TemplateDir::Execute(std::string_view name, const TemplateData& data) const {
  std::string out;
  if (Error err = root_.Execute(name, data, out); !err.ok()) {
    VLOG("failed to execute template: {}", err);
    return err;
  }
  return out;
}

}  // namespace util
