/*
 * Registers route templates and dispatches requests to the first one that fits. Handle compiles a
 * template into a literal start and a pattern, and Subrouter nests another Router whose prefix_ is
 * put in front of its templates. ServeHTTP answers overlong and unclean paths itself; otherwise
 * match walks the routes, descending into groups, and yields the handler already wrapped in
 * middleware. Registration changes routes_ without a lock, so it has to finish before other
 * threads serve requests.
 */
#include "util/web/router.h"

#include <algorithm>

namespace util::web {

// Works on a stack of segments: ".." pops one and does nothing at the root. "/a//b/../c/" leaves a
// and c and gives "/a/c/".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

namespace {

// Works byte by byte. "%" is in neither keep list, so the input must be unescaped text: "%20"
// would become "%2520".
std::string escapeKeeping(std::string_view p, std::string_view keepPunct) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                keepPunct.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string EscapePath(std::string_view p) { return escapeKeeping(p, "-_.~$&+,/:;=@"); }

std::string EscapePathSegment(std::string_view seg) { return escapeKeeping(seg, "-_.~$&+,:;=@"); }

Error Router::Handle(std::string_view tmplIn, Handler h) {
  std::string tmpl = prefix_ + std::string(tmplIn);
  Route r;
  r.handler = std::move(h);
  size_t i = 0;
  bool sawVar = false;
  while (i < tmpl.size()) {
    size_t open = tmpl.find('{', i);
    std::string_view lit = std::string_view(tmpl).substr(i, open == std::string::npos ? std::string::npos : open - i);
    // literal stops growing at the first variable; match compares it before running the costlier
    // pattern.
    if (!sawVar) r.literal += lit;
    r.pattern.AddLiteral(lit);
    if (open == std::string::npos) break;
    // The variable ends at the brace that closes the opening one.
    int depth = 0;
    size_t close = open;
    // "{id:[0-9]{4}}" takes depth through 1, 2, 1 and 0, so the repetition's braces stay in the
    // expression.
    for (; close < tmpl.size(); ++close) {
      if (tmpl[close] == '{') ++depth;
      if (tmpl[close] == '}' && --depth == 0) break;
    }
    if (close >= tmpl.size()) return errorf("router: unbalanced braces in {}", tmpl);
    std::string_view var = std::string_view(tmpl).substr(open + 1, close - open - 1);
    std::string_view name = var, pattern = "[^/]+";
    if (auto colon = var.find(':'); colon != std::string_view::npos) {
      name = var.substr(0, colon);
      pattern = var.substr(colon + 1);
    }
    if (name.empty() || pattern.empty()) return errorf("router: missing name or pattern in {}", tmpl);
    if (auto err = r.pattern.AddVariable(std::string(name), pattern); !err.ok())
      return errorf("router: bad pattern in {}: {}", tmpl, err);
    sawVar = true;
    i = close + 1;
  }
  r.exact = !sawVar;
  routes_.push_back(std::move(r));
  return {};
}

void Router::HandlePrefix(std::string_view prefix, Handler h) {
  Route r;
  r.literal = prefix_ + std::string(prefix);
  r.prefix = true;
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

Router& Router::Subrouter(std::string_view prefix) {
  Route r;
  // The group lives on the heap, so the returned reference stays valid when routes_ grows. Its
  // place in the order is fixed now, whenever its own routes are added.
  r.sub = std::make_unique<Router>();
  r.sub->prefix_ = prefix_ + std::string(prefix);
  Router& sub = *r.sub;
  routes_.push_back(std::move(r));
  return sub;
}

void Router::Use(Middleware m) { middleware_.push_back(std::move(m)); }

Handler Router::wrap(Handler h) const {
  // Wrapping starts with the last middleware, so after Use(A) and Use(B) the result is A(B(h)).
  // match does this per request, so a later Use also covers earlier routes.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

bool Router::match(const Request& r, Handler& handler) const {
  const std::string& path = r.path;
  for (const auto& route : routes_) {
    if (route.sub) {
      // The prefix may hold variables, so just its text before the first one is compared here. A
      // group without a match falls through to the routes after it.
      if (!path.starts_with(route.sub->prefix_.substr(0, route.sub->prefix_.find('{')))) continue;
      Handler inner;
      if (route.sub->match(r, inner)) {
        handler = wrap(inner);
        return true;
      }
      continue;
    }
    if (!path.starts_with(route.literal)) continue;
    if (route.prefix) {
      handler = wrap(route.handler);
      return true;
    }
    if (route.exact) {
      if (path.size() != route.literal.size()) continue;
      handler = wrap(route.handler);
      return true;
    }
    if (!route.pattern.Match(path, &r.vars)) continue;
    handler = wrap(route.handler);
    return true;
  }
  return false;
}

void Router::ServeHTTP(const Request& r, Response& w) const {
  // No route is this long.
  if (r.path.size() > kMaxPath) {
    w.error(404, "404 page not found");
    return;
  }
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    // The cleaned path is escaped again to form a URL, while the query is appended as it came.
    std::string url = EscapePath(clean);
    if (!r.query.empty()) url += "?" + r.query;
    Redirect(w, url, 301);
    return;
  }
  Handler h;
  if (!match(r, h)) {
    w.error(404, "404 page not found");
    return;
  }
  h(r, w);
}

}  // namespace util::web
