// The fields of an HTML form posted in a request body, URL-encoded
// ("application/x-www-form-urlencoded") or as "multipart/form-data", and
// the parameters of a query string. Thread-compatible value type.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/web/http.h"

namespace util::web {

class Form {
 public:
  // The first value of the field, or "" when there is none.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const { return fields_.find(name) != fields_.end(); }

  // Keeps the first value of each name.
  void add(std::string name, std::string value) { fields_.emplace(std::move(name), std::move(value)); }

 private:
  std::map<std::string, std::string, std::less<>> fields_;
};

// The form of the request's body; a body of another type, or one that does
// not parse, gives the fields read before the fault (none at worst). A
// URL-encoded pair with a bad escape is left out. File parts of a multipart
// body are left out.
Form ParseForm(const Request& r);

// The parameters of the request's query string, first value of each name;
// a pair with a bad escape is left out.
Form ParseQuery(const Request& r);

// Decodes one URL-encoded text ("+" is a blank); nothing on a bad escape.
bool formUnescape(std::string_view s, std::string& out);

}  // namespace util::web
