#include <cmath>

#include "api/alerts.h"

namespace api {

bool Filter::IsValid() const {
  switch (FilterType) {
    case 0: return true;
    case 1: return Predicate >= 1 && Predicate <= 5 && !Value.empty();
    case 2: return !Value.empty();
    default: return false;
  }
}

namespace {

enum class Filters { None, Name, NameOrDB, Contains };
enum class Units { Plain, Bytes, Time };

struct RuleKind {
  Filters filters;
  Units units;
};

// The filter and unit each rule type allows; false for unknown types.
bool rule_kind(int64_t t, RuleKind& k) {
  switch (t) {
    case 1: case 2: case 3: case 9: case 10: case 12: k = {Filters::None, Units::Plain}; return true;
    case 4: case 5: case 6: case 7: k = {Filters::None, Units::Bytes}; return true;
    case 8: case 11: case 13: k = {Filters::None, Units::Time}; return true;
    case 101: case 102: case 103: case 104: case 106: case 107: k = {Filters::Name, Units::Plain}; return true;
    case 105: k = {Filters::Name, Units::Bytes}; return true;
    case 201: case 202: case 203: case 204: k = {Filters::NameOrDB, Units::Time}; return true;
    case 205: case 207: k = {Filters::NameOrDB, Units::Bytes}; return true;
    case 206: case 208: k = {Filters::NameOrDB, Units::Plain}; return true;
    case 301: k = {Filters::Name, Units::Bytes}; return true;
    case 302: case 303: k = {Filters::Name, Units::Plain}; return true;
    case 401: case 402: k = {Filters::Contains, Units::Time}; return true;
    case 1001: case 1002: case 1003: case 1004: case 1005: case 1006: case 1007: case 1008:
      k = {Filters::None, Units::Plain};
      return true;
    case 1009: case 1010: case 1011: k = {Filters::None, Units::Bytes}; return true;
    default: return false;
  }
}

bool filter_allowed(Filters allowed, const std::optional<Filter>& f) {
  if (!f || f->FilterType == 0) return true;  // none
  if (!f->IsValid()) return false;
  switch (allowed) {
    case Filters::None: return false;
    case Filters::Name: return f->FilterType == 1;
    case Filters::NameOrDB: return f->FilterType == 1 || f->FilterType == 2;
    case Filters::Contains: return f->FilterType == 1 && f->Predicate == 1;
  }
  return false;
}

bool unit_allowed(Units u, int64_t unit) {
  switch (u) {
    case Units::Plain: return unit == 0;
    case Units::Bytes: return unit >= 1 && unit <= 5;
    case Units::Time: return unit >= 101 && unit <= 104;
  }
  return false;
}

}  // namespace

bool AlertingRule::IsValid() const {
  RuleKind k;
  if (!rule_kind(RuleType, k)) return false;
  if (!filter_allowed(k.filters, Filter)) return false;
  if (!std::isfinite(Value1) || Value1 < 0) return false;
  if (!unit_allowed(k.units, Unit1)) return false;
  if (RuleType == 11 && (!std::isfinite(Value2) || Value2 < 0 || Unit2 != 0)) return false;
  return true;
}

}  // namespace api
