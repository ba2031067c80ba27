/*
 * Fills in metric points and hands them to a storer, one point per call. The free functions return
 * at once when there is no storer, so callers need not check whether metrics are on.
 */
#include "util/metrics/point.h"

namespace util::metrics {

void Point::AddTag(const std::string& key, std::string value) {
  // The map is made on first use; setting the same key again replaces its value.
  if (!Tags) Tags.emplace();
  (*Tags)[key] = std::move(value);
}

void Point::AddField(const std::string& key, FieldValue value) {
  if (!Fields) Fields.emplace();
  (*Fields)[key] = std::move(value);
}

Point NewPoint(std::string name) {
  Point p;
  p.Name = std::move(name);
  return p;
}

void StoreOne(const StorerPtr& s, std::string name, const std::string& field, FieldValue value) {
  if (!s) return;
  Point p = NewPoint(std::move(name));
  p.AddField(field, std::move(value));
  s->Store({std::move(p)});
}

void Store(const StorerPtr& s, std::string name, std::map<std::string, FieldValue> fields) {
  if (!s) return;
  Point p = NewPoint(std::move(name));
  // Replaces the whole map, so an empty one gives a point with an empty field set, not an unset
  // one.
  p.Fields = std::move(fields);
  s->Store({std::move(p)});
}

void StoreOnePoint(const StorerPtr& s, Point p) {
  if (!s) return;
  s->Store({std::move(p)});
}

}  // namespace util::metrics
