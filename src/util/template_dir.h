// Mail templates: every regular file of one directory, named by its file
// name ("alerts.html", "alerts-slack.txt"). Syntax, data and escaping: see
// util/template_set.h. No functions are registered.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"
#include "util/template_set.h"

namespace util {

class TemplateDir {
 public:
  // Replaces the set by the regular files of dir (subdirectories and
  // symbolic links are skipped). Logs and returns the first failure; the
  // templates parsed before it stay.
  Error Load(const std::string& dir);

  // Renders name with data. Logs and returns a failure with no text.
  Result<std::string> Execute(std::string_view name, const TemplateData& data) const;

  const TemplateSet& set() const { return root_; }

 private:
  TemplateSet root_;
};

}  // namespace util
