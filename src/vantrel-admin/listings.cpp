// quick list and servers list.
#include <iostream>

#include "vantrel-admin/commands.h"
#include "vantrel-admin/util.h"

namespace admin {

util::Error quickList() {
  adminInit();
  tableWriter tw;
  tw.add("ID", "Slug", "Size", "Valid Until", "Valid?", "Code");
  // The time is taken once before the query, so all rows are judged valid or expired against the
  // same instant.
  auto now = std::chrono::system_clock::now();
  util::Error err = view([&](db::Tx& tx) {
    return ctx().dql->quickList(tx, ctx().limit,
                                [&](int64_t id, const std::string& slug, const std::string& data,
                                    Time validUntil, const std::string& code) {
                                  // Only the length of the data in bytes goes into the table, not
                                  // the data itself.
                                  tw.add(id, slug, data.size(), fmtDateTime(validUntil),
                                         validUntil > now ? "Y" : "", code);
                                  return true;
                                });
  });
  // Nothing has been printed at this point, so a query that fails midway leaves no partial table.
  if (!err.ok()) return util::errorf("db failed: {}", err.message());
  tw.write(std::cout, "");
  adminFini();
  return {};
}

util::Error serversList() {
  adminInit();
  tableWriter tw;
  tw.add("ID", "Name", "Created", "Last Report", "User Email", "User Name");
  // Counted in the callback, as the table's own row count would include the header.
  int count = 0;
  util::Error err = view([&](db::Tx& tx) {
    return ctx().dql->serversList(
        tx, [&](int64_t id, const std::string& name, Time created, std::optional<Time> last,
                const std::string& email, const std::string& userName) {
          // A server that has not reported yet has no last time and gets an empty cell.
          tw.add(id, name, fmtDateTime(created), last ? fmtDateTime(*last) : "", email, userName);
          count++;
          return true;
        });
  });
  if (!err.ok()) return util::errorf("db failed: {}", err.message());
  tw.write(std::cout, "");
  std::cout << "\nTotal: " << count << "\n\n";
  adminFini();
  return {};
}

}  // namespace admin
