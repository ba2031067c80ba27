// The parts of a database's catalog that make up the service schema, as
// text, for comparing two databases. Header only: it uses the storage
// layer's pool, which the support library does not link.
#pragma once
#include <string>

#include <gtest/gtest.h>

#include "db/pool.h"

namespace testsupport {

// Every row of a query, one line each, columns separated by "|".
inline std::string dump(db::Pool& pool, const std::string& sql) {
  auto rows = pool.Query(sql);
  if (!rows) {
    // ADD_FAILURE marks the test failed but lets it run on, so two databases on which a query
    // fails alike do not pass as equal through their empty texts.
    ADD_FAILURE() << sql << ": " << rows.error().message();
    return "";
  }
  std::string out;
  for (int r = 0; r < rows->size(); r++) {
    for (int c = 0; c < rows->columns(); c++) {
      if (c) out += "|";
      // NULL is spelled out to keep it apart from an empty text: the row a, null, '' becomes
      // "a|NULL|".
      out += rows->null(r, c) ? "NULL" : std::string(rows->text(r, c));
    }
    out += "\n";
  }
  return out;
}

// The parts of the catalog that make up the schema.
inline std::string catalog(db::Pool& pool) {
  std::string out;
  // Objects appear by name, since OIDs differ between databases, and sorted, so that creation
  // order does not show. The CASE asks for a partition key only where the relation is a
  // partitioned table.
  out += "== relations\n" + dump(pool, R"(
    SELECT c.relname, c.relkind, c.relispartition, pg_get_expr(c.relpartbound, c.oid),
           CASE WHEN c.relkind = 'p' THEN pg_get_partkeydef(c.oid) END
    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE n.nspname = 'public' ORDER BY c.relname)");
  // Dropped columns are left out, but attnum keeps their gap: dropping the second of three leaves
  // 1 and 3, unlike a table created with two. The left join keeps columns without a default.
  out += "== columns\n" + dump(pool, R"(
    SELECT c.relname, a.attnum, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,
           pg_get_expr(d.adbin, d.adrelid), a.attislocal, a.attinhcount
    FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid
    JOIN pg_namespace n ON n.oid = c.relnamespace
    LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
    WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p') AND a.attnum > 0 AND NOT a.attisdropped
    ORDER BY c.relname, a.attnum)");
  out += "== constraints\n" + dump(pool, R"(
    SELECT conrelid::regclass::text, conname, contype, pg_get_constraintdef(oid), convalidated
    FROM pg_constraint WHERE connamespace = 'public'::regnamespace ORDER BY 1, 2)");
  out += "== indexes\n" + dump(pool, "SELECT tablename, indexname, indexdef FROM pg_indexes "
                                      "WHERE schemaname = 'public' ORDER BY 1, 2");
  // last_value is state, not definition: sequences that have advanced differently make the texts
  // differ. It is null until the sequence is first used.
  out += "== sequences\n" + dump(pool, R"(
    SELECT sequencename, data_type, start_value, min_value, max_value, increment_by, cycle, cache_size,
           last_value
    FROM pg_sequences WHERE schemaname = 'public' ORDER BY 1)");
  // OIDs are unique only within one catalog, so classid must confirm that objid means a pg_class
  // row.
  out += "== sequence owners\n" + dump(pool, R"(
    SELECT s.relname, t.relname, a.attname, d.deptype
    FROM pg_depend d JOIN pg_class s ON s.oid = d.objid
    JOIN pg_class t ON t.oid = d.refobjid
    JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = d.refobjsubid
    WHERE s.relkind = 'S' AND d.classid = 'pg_class'::regclass ORDER BY 1)");
  // Internal triggers, such as those behind foreign keys, have names with OIDs in them, which
  // would differ between equal schemas.
  out += "== other objects\n" + dump(pool, R"(
    SELECT 'view', viewname FROM pg_views WHERE schemaname = 'public'
    UNION ALL SELECT 'function', proname FROM pg_proc WHERE pronamespace = 'public'::regnamespace
    UNION ALL SELECT 'trigger', tgname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid
      WHERE c.relnamespace = 'public'::regnamespace AND NOT t.tgisinternal)");
  out += "== metadata\n" + dump(pool, "SELECT * FROM metadata");
  return out;
}

}  // namespace testsupport
