// The front end's route table as the tests check it, shared by the
// in-process test and the test of the built daemon: each row is a request
// and the status it gets without a login and with a valid session cookie.
// Rows whose anonymous answer is the login redirect have "/login" as
// location (the external path prefix is "/" in both tests).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct RouteRow {
  std::string method, path;
  int anon;              // status without a login
  int withLogin;         // status with a valid cookie
  std::string location;  // redirect target without a login ("" for none)
  std::string body404 = "404 page not found\n";  // the router's, or a page's own
};

inline std::vector<RouteRow> routeTable() {
  const std::string slug = "abcdefghijABCDEFGHIJ12";
  std::vector<RouteRow> rows = {
      {"GET", "/assets/app.css", 200, 200, ""},
      {"GET", "/assets/nope.css", 404, 404, ""},
      {"GET", "/assets/", 404, 404, ""},
      {"GET", "/favicon.ico", 200, 200, ""},
      {"GET", "/robots.txt", 200, 200, ""},
      {"GET", "/api/v1/nope", 404, 404, ""},
      {"GET", "/web/v1/nope", 404, 404, ""},
      {"GET", "/ping", 200, 200, ""},
      {"POST", "/ping", 200, 200, ""},
      {"DELETE", "/ping", 200, 200, ""},
      {"GET", "/quick/" + slug, 404, 404, "", "Not Found\n"},
      {"GET", "/quick/" + slug.substr(1), 404, 404, ""},
      {"GET", "/quick/abcdefghijABCDEFGHI-12", 404, 404, ""},
      // The account pages; an empty form is a bad request (status 200), the
      // slug of no verification shows the error page, that of no
      // invitation or reset answers 404.
      {"GET", "/signup", 200, 200, ""},
      {"POST", "/signup", 200, 200, ""},
      {"GET", "/login", 200, 302, ""},
      {"POST", "/login", 200, 200, ""},
      {"GET", "/forgot", 200, 200, ""},
      {"GET", "/verify/" + slug, 200, 200, ""},
      {"GET", "/invite/" + slug, 404, 404, ""},
      {"GET", "/reset/short", 404, 404, ""},
      {"GET", "/", 302, 302, "/login"},
      {"GET", "/servers", 302, 200, "/login"},
      {"GET", "/profile", 302, 200, "/login"},
      {"PUT", "/profile", 302, 200, "/login"},
      // The user has no server: the server pages answer 404.
      {"GET", "/server/db1", 302, 404, "/login"},
      {"GET", "/server/db1/", 302, 404, "/login"},
      {"DELETE", "/server/db1/db/postgres/public.t", 302, 404, "/login"},
      {"GET", "/server/db-1.x_y/db/name/public.t", 302, 404, "/login"},
      {"GET", "/server/" + std::string(65, 'a'), 404, 404, ""},
      {"GET", "/server/db1/db/name%2F", 404, 404, ""},
      {"GET", "/nope", 404, 404, ""},
  };
  for (const char* q : {"/repl", "/wal", "/bgw", "/backends", "/vacuum", "/roles", "/tblspc", "/db/4294967295",
                        "/settings"})
    rows.push_back({"GET", "/quick/" + slug + q, 404, 404, "", "Not Found\n"});
  for (const char* s : {"", "/", "/repl", "/wal", "/bgw", "/backends", "/queries", "/vacuum", "/roles", "/tblspc",
                        "/dbs", "/db/x", "/db/x/public.t", "/locks", "/config", "/alerts", "/chalerts", "/diag",
                        "/topk"})
    rows.push_back({"GET", "/server/" + std::string(64, 'a') + s, 302, 404, "/login"});
  // Last: it ends the session of the cookie.
  rows.push_back({"GET", "/logout", 302, 302, ""});
  return rows;
}

}  // namespace testsupport
