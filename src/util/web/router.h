// A path router: routes are tried in the order they were added and the
// first whose template matches the whole path wins. A template is literal
// text with path variables {name:regexp} (or {name}, one path segment);
// a variable's value must match its expression (the forms of PathPattern)
// and is handed to the handler in Request::vars. Methods are not looked at.
//
// Paths that are not clean (doubled "/", "." or ".." segments) are answered
// 301 to the clean path; paths no route matches get 404 "404 page not found".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/web/http.h"
#include "util/web/pathpattern.h"

namespace util::web {

// The clean form of an absolute path: one "/" between segments, no "." or
// ".." segments, a leading "/", and a trailing "/" kept when the path had one.
std::string CleanPath(std::string_view p);

// A path with the characters that a URL path cannot carry percent-encoded.
std::string EscapePath(std::string_view p);
// One path segment with its "/" and the characters that a URL path cannot
// carry percent-encoded.
std::string EscapePathSegment(std::string_view seg);

class Router {
 public:
  // Longer paths match no route (404).
  static constexpr size_t kMaxPath = 8192;

  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route for paths that match tmpl as a whole.
  Error Handle(std::string_view tmpl, Handler h);
  // A route for every path that begins with prefix (literal text).
  void HandlePrefix(std::string_view prefix, Handler h);
  // A group of routes whose templates follow the template prefix; the
  // group's middleware runs only for requests that one of its routes matched.
  Router& Subrouter(std::string_view prefix);
  // Middleware for this router's routes, outermost first.
  void Use(Middleware m);

  // Routing with clean-path redirect and 404; for the root router.
  void ServeHTTP(const Request& r, Response& w) const;

 private:
  struct Route {
    std::string literal;          // the template's text before its first variable
    bool exact = false;           // no variables: the whole path must equal literal
    bool prefix = false;          // prefix route: the path must begin with literal
    PathPattern pattern;          // otherwise: the whole path must match
    Handler handler;
    std::unique_ptr<Router> sub;  // a group (its routes carry their full templates)
  };

  // Finds the route; true when one matched (then handler and vars are set).
  bool match(const Request& r, Handler& handler) const;
  Handler wrap(Handler h) const;

  std::string prefix_;  // of a group: prepended to its templates
  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
};

}  // namespace util::web
