/*
 * Checks the database schema that Init of a DAL builds, on real PostgreSQL databases. The first
 * test builds one database from the schema steps alone and another with the full schema at hand,
 * and requires the same catalogue and the same settings_info rows, which must also match the file
 * in the repository. The other tests insert rows with plain SQL to see which weekly partition a
 * sample lands in, which rows are refused, and what is deleted along with a server or a user.
 */
#include "db/schema.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "db/dal.h"
#include "support/catalog.h"
#include "support/pg.h"

namespace {

using testsupport::catalog;
using testsupport::dump;

// dump() ends each row with a newline, which the loop uses to cut the text. Sorting makes the
// result independent of the order in which the table returns its rows.
std::vector<std::string> settingsRows(db::Pool& pool) {
  std::string text = dump(pool, "SELECT * FROM settings_info");
  std::vector<std::string> rows;
  size_t b = 0;
  for (size_t e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) rows.push_back(text.substr(b, e - b));
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The catalogue file in the repository, rows in the form of dump().
std::vector<std::string> settingsFile() {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/src/db/data/settings_info.tsv");
  std::string line;
  std::getline(in, line);  // header
  std::vector<std::string> rows;
  while (std::getline(in, line)) {
    std::string row;
    std::vector<std::string> fields;
    size_t b = 0;
    // Splits at tabs; two tabs in a row give an empty field between them, and the last field runs
    // to the end of the line.
    while (true) {
      size_t e = line.find('\t', b);
      fields.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) break;
      b = e + 1;
    }
    for (size_t i = 0; i < fields.size(); i++) {
      std::string v;
      // The NULL mark is tested on the raw field, before escapes are resolved: a text that really
      // is \N has to be written \\N in the file and is handled by the other branch.
      if (fields[i] == "\\N") {
        v = "NULL";
      } else {
        for (size_t k = 0; k < fields[i].size(); k++) {
          char c = fields[i][k];
          if (c == '\\' && k + 1 < fields[i].size()) {
            char n = fields[i][++k];
            v.push_back(n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n);
          } else {
            v.push_back(c);
          }
        }
      }
      row += (i ? "|" : "") + v;
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

class SchemaTest : public testsupport::PgTest {};

TEST_F(SchemaTest, BothRoadsGiveTheSameSchema) {
  std::string otherName;
  std::string other = testsupport::create_database(&otherName);
  ASSERT_FALSE(other.empty());

  auto stepwise = db::NewDAL(dsn_, db::MainDBSchema(), "");
  auto oneStep = db::NewDAL(other, db::MainDBSchema(), db::MainDBFullSchema());
  ASSERT_TRUE(stepwise->Init().ok());
  ASSERT_TRUE(oneStep->Init().ok());

  std::string a = catalog(*stepwise->DB());
  std::string b = catalog(*oneStep->DB());
  EXPECT_EQ(a, b);
  // The comparison covers what matters.
  EXPECT_NE(a.find("timeseries_53|r|t|FOR VALUES IN ('53')"), std::string::npos);
  EXPECT_NE(a.find("timeseries|p|f|NULL|LIST (date_part('week'::text, at))"), std::string::npos);
  EXPECT_NE(a.find("series|series_server_id_fkey2|f|FOREIGN KEY (server_id) REFERENCES servers(id) ON UPDATE "
                   "CASCADE ON DELETE SET NULL NOT VALID|f"),
            std::string::npos);
  EXPECT_NE(a.find("users|14|account_type|integer|t|1|t|0"), std::string::npos);
  EXPECT_NE(a.find("== metadata\n17\n"), std::string::npos);
  EXPECT_NE(a.find("servers_id_seq|bigint|1|1|9223372036854775807|1|f|1|NULL"), std::string::npos);
  EXPECT_NE(a.find("quick_id_seq|integer|1|1|2147483647|1|f|1|NULL"), std::string::npos);
  EXPECT_NE(a.find("series_id_seq|series|id|a"), std::string::npos);
  EXPECT_NE(a.find("timeseries_1|timeseries_1_series_id_fkey|f|FOREIGN KEY (series_id) REFERENCES series(id) "
                   "ON UPDATE CASCADE ON DELETE CASCADE|t"),
            std::string::npos);
  // The search covers the whole catalogue text, so these two names may not occur even as part of a
  // longer name.
  EXPECT_EQ(a.find("reports"), std::string::npos);
  EXPECT_EQ(a.find("from_ip"), std::string::npos);

  auto rowsA = settingsRows(*stepwise->DB());
  auto rowsB = settingsRows(*oneStep->DB());
  // 1540 is the sum of the per-version counts below: 269 + 293 + 231 + 239 + 247 + 261.
  EXPECT_EQ(rowsA.size(), 1540u);
  EXPECT_EQ(rowsA, rowsB);
  EXPECT_EQ(rowsA, settingsFile());
  // Versions sort as text here, which puts 10 and 11 before 9.3; count(extra_desc) leaves out
  // NULLs.
  EXPECT_EQ(dump(*oneStep->DB(), "SELECT pgversion, count(*), count(extra_desc) FROM settings_info GROUP BY 1 "
                                 "ORDER BY 1"),
            "10|269|61\n11|293|66\n9.3|231|52\n9.4|239|52\n9.5|247|52\n9.6|261|56\n");

  stepwise->Fini();
  oneStep->Fini();
  // Both DALs are closed first, because PostgreSQL refuses to drop a database that still has
  // connections.
  testsupport::drop_database(otherName);
}

int64_t unix(std::chrono::sys_days d, int hour) {
  return std::chrono::duration_cast<std::chrono::seconds>((d + std::chrono::hours(hour)).time_since_epoch()).count();
}

TEST_F(SchemaTest, SamplesLandInTheirISOWeek) {
  auto dal = db::NewDAL(dsn_, db::MainDBSchema(), db::MainDBFullSchema());
  ASSERT_TRUE(dal->Init().ok());
  auto& pool = *dal->DB();
  // The ids are not read back: in a new database the first user, server and series each get 1, and
  // the later statements count on it.
  ASSERT_TRUE(pool.Exec(
      "INSERT INTO users (name, company, email, password, apikey) VALUES ('a', 'b', 'a@b', 'x', 'k');"
      "INSERT INTO servers (name, user_id) VALUES ('s', 1);"
      "INSERT INTO series (server_id, metric) VALUES (1, 1);").ok());
  using namespace std::chrono;
  struct Case {
    sys_days day;
    int hour;
    const char* partition;
  };
  // Partitions go by ISO week number alone, so week 1 of 2020, 2021 and 2025 share timeseries_1.
  // Several times sit on a border: 2021-01-04 00:00 opens week 1, and one hour earlier is still
  // week 53.
  const Case cases[] = {
      {year{2020} / 12 / 31, 23, "timeseries_53"},  // Thursday of week 53 of 2020
      {year{2021} / 1 / 3, 0, "timeseries_53"},     // Sunday, still week 53 of 2020
      {year{2019} / 12 / 30, 1, "timeseries_1"},    // 30 December in week 1 of 2020
      {year{2024} / 12 / 30, 12, "timeseries_1"},   // 30 December in week 1 of 2025
      {year{2021} / 1 / 4, 0, "timeseries_1"},
      {year{2023} / 12 / 31, 23, "timeseries_52"},
  };
  for (const auto& c : cases) {
    auto ins = pool.Query("INSERT INTO timeseries (series_id, at, value) VALUES (1, to_timestamp($1), 1.5)",
                          {unix(c.day, c.hour)});
    ASSERT_TRUE(ins.ok()) << ins.error().message();
    // tableoid names the partition that really holds the row, although the query goes to the
    // parent table.
    auto where = pool.Query("SELECT tableoid::regclass::text FROM timeseries WHERE at = to_timestamp($1)",
                            {unix(c.day, c.hour)});
    ASSERT_TRUE(where.ok()) << where.error().message();
    ASSERT_EQ(where->size(), 1);
    EXPECT_EQ(where->text(0, 0), c.partition) << db::FormatTime(c.day + hours(c.hour));
  }
  // The same series and time again: the partition's primary key refuses it.
  auto again = pool.Query("INSERT INTO timeseries (series_id, at, value) VALUES (1, to_timestamp($1), 2)",
                          {unix(cases[0].day, cases[0].hour)});
  // Each partition has its own key, which is enough here because equal times lead to the same
  // partition.
  EXPECT_EQ(again.error().code(), "23505");
  dal->Fini();
}

TEST_F(SchemaTest, DeletionsAndUniqueness) {
  auto dal = db::NewDAL(dsn_, db::MainDBSchema(), "");
  ASSERT_TRUE(dal->Init().ok());
  auto& pool = *dal->DB();
  ASSERT_TRUE(pool.Exec(
      "INSERT INTO users (name, company, email, password, apikey) VALUES ('a', 'b', 'a@b', 'x', 'k');"
      "INSERT INTO users (name, company, email, password, account_type) VALUES ('c', 'd', 'c@d', 'x', 2);"
      "INSERT INTO users (name, company, email, password, account_type) VALUES ('e', 'f', 'e@f', 'x', 2);"
      "INSERT INTO servers (name, user_id) VALUES ('s', 1);"
      "INSERT INTO series (server_id, metric) VALUES (1, 1);"
      "INSERT INTO timeseries (series_id, at, value) VALUES (1, now(), 1);"
      "INSERT INTO sessions (id, user_id) VALUES ('sess', 1);"
      "INSERT INTO server_shares (id, server_id, receiver_email) VALUES ('sh', 1, 'c@d');").ok());
  // Two users without API key coexist; two with the same key do not.
  EXPECT_EQ(pool.Exec("INSERT INTO users (name, company, email, password, apikey) VALUES ('g', 'h', 'g@h', 'x', "
                      "'k')")
                .code(),
            "23505");
  EXPECT_EQ(pool.Exec("INSERT INTO users (name, company, email, password, apikey) VALUES ('g', 'h', 'g@h', 'x', "
                      "'')")
                .code(),
            "23514");

  // Deleting a server keeps its series (without server) and their samples.
  ASSERT_TRUE(pool.Exec("DELETE FROM servers WHERE id = 1").ok());
  EXPECT_EQ(dump(pool, "SELECT server_id FROM series"), "NULL\n");
  EXPECT_EQ(dump(pool, "SELECT count(*) FROM timeseries"), "1\n");
  EXPECT_EQ(dump(pool, "SELECT count(*) FROM server_shares"), "0\n");

  // Deleting a user takes its servers, their shares and its sessions.
  ASSERT_TRUE(pool.Exec("INSERT INTO servers (name, user_id) VALUES ('t', 1);"
                         "INSERT INTO server_shares (id, server_id, receiver_email) VALUES ('sh2', 2, 'c@d');").ok());
  // The new server has id 2, as a sequence does not hand out the deleted server's id again; that
  // is why its share names server 2.
  ASSERT_TRUE(pool.Exec("DELETE FROM users WHERE id = 1").ok());
  // Users 2 and 3 remain; the two refused inserts left no row.
  EXPECT_EQ(dump(pool, "SELECT (SELECT count(*) FROM servers), (SELECT count(*) FROM sessions), "
                       "(SELECT count(*) FROM server_shares), (SELECT count(*) FROM users)"),
            "0|0|0|2\n");
  dal->Fini();
}

}  // namespace
