/*
 * Looks up and edits header fields by scanning one list, comparing names with iequals, and fills
 * in error and redirect answers through those same methods. The answer helpers send nothing; they
 * only change the Response they are given.
 */
#include "util/web/http.h"

#include "util/strings.h"

namespace util::web {

const std::string& Headers::get(std::string_view name) const {
  // Static, so a miss can return a reference too. A hit refers into fields_ and is good only until
  // the list changes.
  static const std::string none;
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) return v;
  return none;
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string value) {
  // The new field goes to the end of the list, not to the old one's place.
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

void Response::error(int code, std::string_view text) {
  status = code;
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  body.assign(text);
  body += '\n';
}

void Redirect(Response& w, const std::string& url, int status) {
  w.status = status;
  w.headers.set("Location", url);
}

}  // namespace util::web
