/*
 * Builds the PostgreSQL text that sets up or upgrades the service's tables, once as a list of
 * steps and once as a complete script. Both builders share the partitioned timeseries parent and
 * the two blocks of settings rows, while the rest of the SQL is written out separately in each. A
 * schema change therefore needs a new step at the end of the list and a matching edit to the full
 * script, including the version number it inserts. Nothing here talks to a database: the two
 * public accessors build their text on first use, keep it and hand out references.
 */
#include "db/schema.h"

#include <fmt/format.h>

namespace db {

// Rows of the settings catalogue (generated from src/db/data/settings_info.tsv).
extern const char* const kSettingsInfoRows10;  // versions "9.3" to "10"
// Kept apart from the older rows because the two blocks enter at different steps: step 3 loads the
// first block and step 10 adds this one, so a database already past step 3 gains just the new
// rows. Both are appended to SQL as they stand, so each must consist of complete statements.
extern const char* const kSettingsInfoRows11;  // version "11"

namespace {

// ISO weeks run from 1 to 53, and week 53 occurs only in some years, such as 2020. Without its
// partition PostgreSQL would reject samples from those days, as the parent has no default
// partition.
constexpr int kWeeks = 53;

// The time series samples, partitioned by ISO week into 53 tables.
std::string timeseriesParent(const char* idColumn) {
  // The time column has no time zone because a partition key expression must be immutable, and
  // date_part on a zone-aware value depends on the session's zone. The year plays no part in the
  // key: week 7 of 2023 and week 7 of 2024 both land in timeseries_7, and 1 January 2021 lands in
  // timeseries_53. PostgreSQL allows no primary key on a parent partitioned by an expression, so
  // the partitions get their own.
  return fmt::format(
      "CREATE TABLE timeseries (\n"
      "    {} bigint NOT NULL,\n"
      "    at timestamp without time zone NOT NULL,\n"
      "    value double precision NOT NULL\n"
      ") PARTITION BY LIST (date_part('week', at));\n",
      idColumn);
}

// Makes the first form of the table, keyed by a plain id without a foreign key, because the series
// table does not exist until step 6. Step 7 replaces it.
std::string migration5() {
  // The parent has to come before its partitions in the text. In the loop {0} is used twice, so w
  // = 7 gives timeseries_7 holding the value '7', which PostgreSQL converts to the double
  // precision type that date_part returns.
  std::string s = "UPDATE metadata SET schema_version=5;\n" + timeseriesParent("id");
  for (int w = 1; w <= kWeeks; w++)
    s += fmt::format(
        "CREATE TABLE timeseries_{0} PARTITION OF timeseries (PRIMARY KEY (id, at)) "
        "FOR VALUES IN ('{0}');\n",
        w);
  return s;
}

// Dropping the parent also drops its partitions, which frees the names timeseries_1 to
// timeseries_53 for the new ones. The stored samples go with them, as nothing is copied across.
std::string migration7() {
  std::string s = "UPDATE metadata SET schema_version=7;\nDROP TABLE IF EXISTS timeseries;\n" +
                  timeseriesParent("series_id");
  // The foreign key sits on each partition, so deleting a series row removes its samples from
  // whichever weeks hold them. It needs the series table from step 6.
  for (int w = 1; w <= kWeeks; w++)
    s += fmt::format(
        "CREATE TABLE timeseries_{0} PARTITION OF timeseries (\n"
        "    PRIMARY KEY (series_id, at),\n"
        "    FOREIGN KEY (series_id) REFERENCES series(id) ON UPDATE CASCADE ON DELETE CASCADE\n"
        ") FOR VALUES IN ('{0}');\n",
        w);
  return s;
}

// Steps build on each other and must run in order: step 11 drops the reports table of step 6, and
// step 17 drops a constraint by the name PostgreSQL gave it in step 6. Each text also writes its
// own number, so the entry at index 16 sets version 17, and an entry put in the middle would part
// index and number. Step 1 inserts the single metadata row that the later UPDATE statements, which
// have no WHERE, rely on.
std::vector<std::string> makeMigrations() {
  // Steps 3 and 10 wrap their literal in std::string because + cannot join two C strings. The
  // literals pushed here do not pass through fmt, so the '{}' default in step 4 reaches the
  // database unchanged.
  std::vector<std::string> m;
  // 1
  m.push_back(
      "CREATE TABLE metadata (\n"
      "    schema_version integer NOT NULL DEFAULT 0\n"
      ");\n"
      "INSERT INTO metadata (schema_version) VALUES (1);\n");
  // 2
  m.push_back(
      "UPDATE metadata SET schema_version=2;\n"
      "CREATE TABLE quick (\n"
      "    id serial PRIMARY KEY,\n"
      "    slug text NOT NULL UNIQUE,\n"
      "    data jsonb NOT NULL,\n"
      "    valid_until timestamp with time zone NOT NULL,\n"
      "    code text NOT NULL,\n"
      "    from_ip text NOT NULL DEFAULT ''\n"
      ");\n");
  // 3
  m.push_back(std::string(
                  "UPDATE metadata SET schema_version=3;\n"
                  "CREATE TABLE settings_info (\n"
                  "    pgversion text,\n"
                  "    name text,\n"
                  "    unit text,\n"
                  "    category text,\n"
                  "    short_desc text,\n"
                  "    extra_desc text\n"
                  ");\n") +
              kSettingsInfoRows10);
  // 4
  m.push_back(
      "UPDATE metadata SET schema_version=4;\n"
      "CREATE TABLE event_log (\n"
      "    id serial PRIMARY KEY,\n"
      "    at timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "    evtype text NOT NULL DEFAULT '',\n"
      "    evdata jsonb NOT NULL DEFAULT '{}'\n"
      ");\n");
  // 5
  m.push_back(migration5());
  // 6
  m.push_back(
      "UPDATE metadata SET schema_version=6;\n"
      "CREATE TABLE users (\n"
      "    id serial PRIMARY KEY,\n"
      "    name text NOT NULL CHECK (name <> ''),\n"
      "    company text NOT NULL CHECK (company <> ''),\n"
      "    created timestamp with time zone NOT NULL DEFAULT now(),\n"
      "    email text NOT NULL UNIQUE CHECK (email <> ''),\n"
      "    password text NOT NULL,\n"
      "    apikey text NOT NULL UNIQUE CHECK (apikey <> ''),\n"
      "    reset_slug text UNIQUE,\n"
      "    reset_slug_gen timestamp with time zone\n"
      ");\n"
      "CREATE TABLE servers (\n"
      "    id bigserial PRIMARY KEY,\n"
      "    name text NOT NULL CHECK (name <> ''),\n"
      "    user_id integer NOT NULL REFERENCES users(id) ON UPDATE CASCADE ON DELETE CASCADE,\n"
      "    created timestamp with time zone NOT NULL DEFAULT now(),\n"
      "    UNIQUE (name, user_id)\n"
      ");\n"
      "CREATE TABLE series (\n"
      "    id bigserial PRIMARY KEY,\n"
      "    server_id bigint REFERENCES servers(id) ON UPDATE CASCADE ON DELETE CASCADE,\n"
      "    qualifier1 text NOT NULL DEFAULT '',\n"
      "    metric integer NOT NULL,\n"
      "    UNIQUE (server_id, qualifier1, metric)\n"
      ");\n"
      "CREATE TABLE sessions (\n"
      "    id text PRIMARY KEY CHECK (id <> ''),\n"
      "    user_id integer NOT NULL REFERENCES users(id) ON UPDATE CASCADE ON DELETE CASCADE,\n"
      "    created timestamp with time zone NOT NULL DEFAULT now()\n"
      ");\n"
      "CREATE TABLE site_config (\n"
      "    key smallint PRIMARY KEY,\n"
      "    value bytea NOT NULL DEFAULT ''\n"
      ");\n"
      "CREATE TABLE reports (\n"
      "    id bigserial PRIMARY KEY,\n"
      "    user_id integer NOT NULL REFERENCES users(id) ON UPDATE CASCADE ON DELETE CASCADE,\n"
      "    server_id bigint NOT NULL REFERENCES servers(id) ON UPDATE CASCADE ON DELETE CASCADE,\n"
      "    report jsonb NOT NULL,\n"
      "    created timestamp with time zone NOT NULL DEFAULT now(),\n"
      "    from_ip text NOT NULL DEFAULT ''\n"
      ");\n");
  // 7
  m.push_back(migration7());
  // 8
  m.push_back(
      "UPDATE metadata SET schema_version=8;\n"
      "ALTER TABLE servers ADD COLUMN alert_settings jsonb;\n"
      "ALTER TABLE servers ADD COLUMN alert_status jsonb;\n"
      "ALTER TABLE servers ADD COLUMN problems integer NOT NULL DEFAULT 0;\n");
  // 9
  m.push_back(
      "UPDATE metadata SET schema_version=9;\n"
      "ALTER TABLE servers ADD COLUMN last_report timestamp with time zone, ADD COLUMN report jsonb;\n");
  // 10
  m.push_back(std::string(
                  "UPDATE metadata SET schema_version=10;\n"
                  "ALTER TABLE servers ADD COLUMN metric_count integer NOT NULL DEFAULT 0;\n"
                  "ALTER TABLE quick DROP COLUMN from_ip;\n") +
              kSettingsInfoRows11);
  // 11
  m.push_back(
      "UPDATE metadata SET schema_version=11;\n"
      "DROP TABLE reports;\n");
  // 12
  m.push_back(
      "UPDATE metadata SET schema_version=12;\n"
      "ALTER TABLE users ADD COLUMN retention integer DEFAULT 30 CHECK (COALESCE(retention, 1) >= 1);\n");
  // 13
  m.push_back(
      "UPDATE metadata SET schema_version=13;\n"
      "ALTER TABLE users ADD COLUMN weekly_update boolean NOT NULL DEFAULT TRUE;\n");
  // 14
  m.push_back(
      "UPDATE metadata SET schema_version=14;\n"
      "ALTER TABLE users ADD COLUMN IF NOT EXISTS email_verify_slug text UNIQUE;\n"
      "ALTER TABLE users ADD COLUMN IF NOT EXISTS email_verified_at timestamp with time zone;\n");
  // 15
  m.push_back(
      "UPDATE metadata SET schema_version=15;\n"
      "ALTER TABLE users ALTER COLUMN apikey DROP NOT NULL,\n"
      "    ADD COLUMN account_type integer NOT NULL DEFAULT 1 CHECK (account_type = 1 OR account_type = 2);\n"
      "CREATE TABLE server_shares (\n"
      "    id text PRIMARY KEY,\n"
      "    server_id bigint REFERENCES servers(id) ON UPDATE CASCADE ON DELETE CASCADE,\n"
      "    receiver_email text NOT NULL,\n"
      "    invite_slug text UNIQUE,\n"
      "    accepted_at timestamp with time zone,\n"
      "    created_at timestamp with time zone NOT NULL DEFAULT now(),\n"
      "    UNIQUE (server_id, receiver_email)\n"
      ");\n");
  // 16
  m.push_back(
      "UPDATE metadata SET schema_version=16;\n"
      "ALTER TABLE servers ADD COLUMN chalert_settings jsonb;\n");
  // 17
  m.push_back(
      "UPDATE metadata SET schema_version=17;\n"
      "ALTER TABLE series DROP CONSTRAINT series_server_id_fkey,\n"
      "    ADD CONSTRAINT series_server_id_fkey2 FOREIGN KEY (server_id) REFERENCES servers(id)\n"
      "    ON UPDATE CASCADE ON DELETE SET NULL NOT VALID;\n");
  // After step 17, deleting a server keeps its series rows and sets their server_id to NULL, where
  // step 6 deleted them. NOT VALID skips the check of rows already present, while later inserts
  // and updates are still checked.
  return m;
}

// Writes the end state in the order of a database dump: bare tables, id sequences, rows, primary
// and unique keys, then foreign keys. Tables that a later step drops, such as reports, and columns
// such as quick.from_ip do not appear.
std::string makeFullSchema() {
  // This text is joined, not formatted, so the braces in the evdata default need no doubling. The
  // CHECK constraints carry the names PostgreSQL derives for the inline ones in the steps, for
  // example users_retention_check. That check lets a NULL retention through, because COALESCE
  // turns it into 1.
  std::string s =
      "SET client_encoding = 'UTF8';\n"
      "SET standard_conforming_strings = on;\n"
      "\n"
      "CREATE TABLE metadata (\n"
      "    schema_version integer DEFAULT 0 NOT NULL\n"
      ");\n"
      "CREATE TABLE quick (\n"
      "    id integer NOT NULL,\n"
      "    slug text NOT NULL,\n"
      "    data jsonb NOT NULL,\n"
      "    valid_until timestamp with time zone NOT NULL,\n"
      "    code text NOT NULL\n"
      ");\n"
      "CREATE TABLE settings_info (\n"
      "    pgversion text,\n"
      "    name text,\n"
      "    unit text,\n"
      "    category text,\n"
      "    short_desc text,\n"
      "    extra_desc text\n"
      ");\n"
      "CREATE TABLE event_log (\n"
      "    id integer NOT NULL,\n"
      "    at timestamp with time zone DEFAULT CURRENT_TIMESTAMP NOT NULL,\n"
      "    evtype text DEFAULT '' NOT NULL,\n"
      "    evdata jsonb DEFAULT '{}' NOT NULL\n"
      ");\n"
      "CREATE TABLE users (\n"
      "    id integer NOT NULL,\n"
      "    name text NOT NULL,\n"
      "    company text NOT NULL,\n"
      "    created timestamp with time zone DEFAULT now() NOT NULL,\n"
      "    email text NOT NULL,\n"
      "    password text NOT NULL,\n"
      "    apikey text,\n"
      "    reset_slug text,\n"
      "    reset_slug_gen timestamp with time zone,\n"
      "    retention integer DEFAULT 30,\n"
      "    weekly_update boolean DEFAULT TRUE NOT NULL,\n"
      "    email_verify_slug text,\n"
      "    email_verified_at timestamp with time zone,\n"
      "    account_type integer DEFAULT 1 NOT NULL,\n"
      "    CONSTRAINT users_name_check CHECK (name <> ''),\n"
      "    CONSTRAINT users_company_check CHECK (company <> ''),\n"
      "    CONSTRAINT users_email_check CHECK (email <> ''),\n"
      "    CONSTRAINT users_apikey_check CHECK (apikey <> ''),\n"
      "    CONSTRAINT users_retention_check CHECK (COALESCE(retention, 1) >= 1),\n"
      "    CONSTRAINT users_account_type_check CHECK (account_type = 1 OR account_type = 2)\n"
      ");\n"
      "CREATE TABLE servers (\n"
      "    id bigint NOT NULL,\n"
      "    name text NOT NULL,\n"
      "    user_id integer NOT NULL,\n"
      "    created timestamp with time zone DEFAULT now() NOT NULL,\n"
      "    alert_settings jsonb,\n"
      "    alert_status jsonb,\n"
      "    problems integer DEFAULT 0 NOT NULL,\n"
      "    last_report timestamp with time zone,\n"
      "    report jsonb,\n"
      "    metric_count integer DEFAULT 0 NOT NULL,\n"
      "    chalert_settings jsonb,\n"
      "    CONSTRAINT servers_name_check CHECK (name <> '')\n"
      ");\n"
      "CREATE TABLE series (\n"
      "    id bigint NOT NULL,\n"
      "    server_id bigint,\n"
      "    qualifier1 text DEFAULT '' NOT NULL,\n"
      "    metric integer NOT NULL\n"
      ");\n" +
      timeseriesParent("series_id");
  // The partitions start without keys here. Their primary and foreign keys are added by the two
  // later loops over the same weeks.
  for (int w = 1; w <= kWeeks; w++)
    s += fmt::format("CREATE TABLE timeseries_{0} PARTITION OF timeseries FOR VALUES IN ('{0}');\n", w);
  s +=
      "CREATE TABLE sessions (\n"
      "    id text NOT NULL,\n"
      "    user_id integer NOT NULL,\n"
      "    created timestamp with time zone DEFAULT now() NOT NULL,\n"
      "    CONSTRAINT sessions_id_check CHECK (id <> '')\n"
      ");\n"
      "CREATE TABLE site_config (\n"
      "    key smallint NOT NULL,\n"
      "    value bytea DEFAULT '' NOT NULL\n"
      ");\n"
      "CREATE TABLE server_shares (\n"
      "    id text NOT NULL,\n"
      "    server_id bigint,\n"
      "    receiver_email text NOT NULL,\n"
      "    invite_slug text,\n"
      "    accepted_at timestamp with time zone,\n"
      "    created_at timestamp with time zone DEFAULT now() NOT NULL\n"
      ");\n"
      "\n";

  // Describes one table whose id is filled from a sequence. The steps get the same result from
  // serial and bigserial, which this script spells out by hand.
  struct Seq {
    const char* table;
    // Must match the type of the table's id column: integer where the steps use serial, bigint
    // where they use bigserial.
    const char* type;
  };
  // A new table with a generated id needs an entry here, or its inserts would have no default id.
  // Tables such as sessions and server_shares are absent because their text ids come from the
  // caller.
  const Seq seqs[] = {{"quick", "integer"},
                      {"event_log", "integer"},
                      {"users", "integer"},
                      {"servers", "bigint"},
                      {"series", "bigint"}};
  // OWNED BY names an existing column, so this has to follow the CREATE TABLE statements. It also
  // makes the sequence disappear together with its table, as with serial.
  for (const auto& q : seqs)
    s += fmt::format(
        "CREATE SEQUENCE {0}_id_seq AS {1} START WITH 1 INCREMENT BY 1 NO MINVALUE NO MAXVALUE CACHE 1;\n"
        "ALTER SEQUENCE {0}_id_seq OWNED BY {0}.id;\n",
        q.table, q.type);
  for (const auto& q : seqs)
    s += fmt::format("ALTER TABLE ONLY {0} ALTER COLUMN id SET DEFAULT nextval('{0}_id_seq'::regclass);\n",
                     q.table);
  // Must equal the number set by the last step. A lower value would mark a fresh database as still
  // needing steps whose changes it already has.
  s += "\nINSERT INTO metadata (schema_version) VALUES (17);\n";
  s += kSettingsInfoRows10;
  s += kSettingsInfoRows11;
  s += "\n";
  // The false argument marks the value 1 as not yet used, so the first generated id is 1 and not
  // 2.
  for (const auto& q : seqs) s += fmt::format("SELECT pg_catalog.setval('{0}_id_seq', 1, false);\n", q.table);

  // Keys are given the names PostgreSQL would choose for inline ones, for example
  // servers_name_user_id_key for UNIQUE (name, user_id). A future step that drops a constraint by
  // name then works on databases made either way.
  s +=
      "\n"
      "ALTER TABLE ONLY quick ADD CONSTRAINT quick_pkey PRIMARY KEY (id);\n"
      "ALTER TABLE ONLY quick ADD CONSTRAINT quick_slug_key UNIQUE (slug);\n"
      "ALTER TABLE ONLY event_log ADD CONSTRAINT event_log_pkey PRIMARY KEY (id);\n"
      "ALTER TABLE ONLY users ADD CONSTRAINT users_pkey PRIMARY KEY (id);\n"
      "ALTER TABLE ONLY users ADD CONSTRAINT users_email_key UNIQUE (email);\n"
      "ALTER TABLE ONLY users ADD CONSTRAINT users_apikey_key UNIQUE (apikey);\n"
      "ALTER TABLE ONLY users ADD CONSTRAINT users_reset_slug_key UNIQUE (reset_slug);\n"
      "ALTER TABLE ONLY users ADD CONSTRAINT users_email_verify_slug_key UNIQUE (email_verify_slug);\n"
      "ALTER TABLE ONLY servers ADD CONSTRAINT servers_pkey PRIMARY KEY (id);\n"
      "ALTER TABLE ONLY servers ADD CONSTRAINT servers_name_user_id_key UNIQUE (name, user_id);\n"
      "ALTER TABLE ONLY series ADD CONSTRAINT series_pkey PRIMARY KEY (id);\n"
      "ALTER TABLE ONLY series ADD CONSTRAINT series_server_id_qualifier1_metric_key "
      "UNIQUE (server_id, qualifier1, metric);\n";
  for (int w = 1; w <= kWeeks; w++)
    s += fmt::format("ALTER TABLE ONLY timeseries_{0} ADD CONSTRAINT timeseries_{0}_pkey PRIMARY KEY (series_id, at);\n",
                     w);
  // Foreign keys start within this block and depend on the primary keys above, since PostgreSQL
  // requires a unique key on the referenced columns. The series key is called
  // series_server_id_fkey2 because step 17 introduced it under that name.
  s +=
      "ALTER TABLE ONLY sessions ADD CONSTRAINT sessions_pkey PRIMARY KEY (id);\n"
      "ALTER TABLE ONLY site_config ADD CONSTRAINT site_config_pkey PRIMARY KEY (key);\n"
      "ALTER TABLE ONLY server_shares ADD CONSTRAINT server_shares_pkey PRIMARY KEY (id);\n"
      "ALTER TABLE ONLY server_shares ADD CONSTRAINT server_shares_invite_slug_key UNIQUE (invite_slug);\n"
      "ALTER TABLE ONLY server_shares ADD CONSTRAINT server_shares_server_id_receiver_email_key "
      "UNIQUE (server_id, receiver_email);\n"
      "\n"
      "ALTER TABLE ONLY servers ADD CONSTRAINT servers_user_id_fkey FOREIGN KEY (user_id) "
      "REFERENCES users(id) ON UPDATE CASCADE ON DELETE CASCADE;\n"
      "ALTER TABLE ONLY series ADD CONSTRAINT series_server_id_fkey2 FOREIGN KEY (server_id) "
      "REFERENCES servers(id) ON UPDATE CASCADE ON DELETE SET NULL NOT VALID;\n";
  // Needs series_pkey from above. The names follow the pattern that step 7 gets by default, such
  // as timeseries_7_series_id_fkey.
  for (int w = 1; w <= kWeeks; w++)
    s += fmt::format(
        "ALTER TABLE ONLY timeseries_{0} ADD CONSTRAINT timeseries_{0}_series_id_fkey FOREIGN KEY (series_id) "
        "REFERENCES series(id) ON UPDATE CASCADE ON DELETE CASCADE;\n",
        w);
  s +=
      "ALTER TABLE ONLY sessions ADD CONSTRAINT sessions_user_id_fkey FOREIGN KEY (user_id) "
      "REFERENCES users(id) ON UPDATE CASCADE ON DELETE CASCADE;\n"
      "ALTER TABLE ONLY server_shares ADD CONSTRAINT server_shares_server_id_fkey FOREIGN KEY (server_id) "
      "REFERENCES servers(id) ON UPDATE CASCADE ON DELETE CASCADE;\n";
  return s;
}

}  // namespace

// The list is built on the first call, with later calls returning the same object. Initialisation
// of a function-local static is thread-safe, and the reference stays valid until the program's
// statics are destroyed.
const std::vector<std::string>& MainDBSchema() {
  static const std::vector<std::string> m = makeMigrations();
  return m;
}

const std::string& MainDBFullSchema() {
  static const std::string s = makeFullSchema();
  return s;
}

}  // namespace db
