/*
 * Decides whether an alerting rule is well formed. A constant table gives the kind of filter and
 * unit that each rule type accepts; AlertingRule::IsValid looks the type up there and checks the
 * rule's filter, values and units against that row. A type without a row is refused, so a new rule
 * type needs an entry in the table before it can pass.
 */
#include <cmath>

#include "api/alerts.h"
#include "api/codes/chalerts.h"
#include "api/codes/rules.h"

namespace api {

// Checks the filter by itself, without regard to the rule type. A database filter needs a value
// but its predicate is not looked at. The predicate range test relies on the codes from Contains
// to Equals being consecutive.
bool Filter::IsValid() const {
  switch (FilterType) {
    case rule::NoFilter: return true;
    case rule::NameFilter: return Predicate >= rule::Contains && Predicate <= rule::Equals && !Value.empty();
    case rule::DatabaseFilter: return !Value.empty();
    default: return false;
  }
}

namespace {

// What a rule type accepts besides having no filter, which is allowed for every type. Contains
// means a name filter with that one predicate.
enum class Filters { None, Name, NameOrDB, Contains };
enum class Units { Plain, Bytes, Time };

struct RuleKind {
  int64_t type;
  Filters filters;
  Units units;
};

// The filter and unit each rule type allows.
constexpr RuleKind kRuleKinds[] = {
    {rule::WALFiles, Filters::None, Units::Plain},
    {rule::WALReadyFiles, Filters::None, Units::Plain},
    {rule::InactiveSlots, Filters::None, Units::Plain},
    {rule::ReplWriteLag, Filters::None, Units::Bytes},
    {rule::ReplFlushLag, Filters::None, Units::Bytes},
    {rule::ReplReplayLag, Filters::None, Units::Bytes},
    {rule::StandbyLagBytes, Filters::None, Units::Bytes},
    {rule::StandbyLagTime, Filters::None, Units::Time},
    {rule::BackendsWaitingLocks, Filters::None, Units::Plain},
    {rule::BackendsIdleInTx, Filters::None, Units::Plain},
    {rule::LongTransactions, Filters::None, Units::Time},
    {rule::TxIDAge, Filters::None, Units::Plain},
    {rule::CheckpointAge, Filters::None, Units::Time},
    {rule::DBBackends, Filters::Name, Units::Plain},
    {rule::DBConnLimitPct, Filters::Name, Units::Plain},
    {rule::DBCommitPct, Filters::Name, Units::Plain},
    {rule::DBFrozenXIDAgePct, Filters::Name, Units::Plain},
    {rule::DBSize, Filters::Name, Units::Bytes},
    {rule::DBDisabledTriggers, Filters::Name, Units::Plain},
    {rule::DBCacheHitPct, Filters::Name, Units::Plain},
    {rule::TableAutovacuumAge, Filters::NameOrDB, Units::Time},
    {rule::TableAutoanalyzeAge, Filters::NameOrDB, Units::Time},
    {rule::TableVacuumAge, Filters::NameOrDB, Units::Time},
    {rule::TableAnalyzeAge, Filters::NameOrDB, Units::Time},
    {rule::TableBloat, Filters::NameOrDB, Units::Bytes},
    {rule::TableBloatPct, Filters::NameOrDB, Units::Plain},
    {rule::TableSize, Filters::NameOrDB, Units::Bytes},
    {rule::TableCacheHitPct, Filters::NameOrDB, Units::Plain},
    {rule::TablespaceSize, Filters::Name, Units::Bytes},
    {rule::TablespaceDiskFreePct, Filters::Name, Units::Plain},
    {rule::TablespaceInodesFreePct, Filters::Name, Units::Plain},
    {rule::StmtMaxTime, Filters::Contains, Units::Time},
    {rule::StmtMeanTime, Filters::Contains, Units::Time},
    {chalert::PGVersion, Filters::None, Units::Plain},
    {chalert::SystemIdentifier, Filters::None, Units::Plain},
    {chalert::Timeline, Filters::None, Units::Plain},
    {chalert::Setting, Filters::None, Units::Plain},
    {chalert::Roles, Filters::None, Units::Plain},
    {chalert::Tables, Filters::None, Units::Plain},
    {chalert::Indexes, Filters::None, Units::Plain},
    {chalert::Tablespaces, Filters::None, Units::Plain},
    {chalert::TableSize, Filters::None, Units::Bytes},
    {chalert::IndexSize, Filters::None, Units::Bytes},
    {chalert::TablespaceSize, Filters::None, Units::Bytes},
};

// The kind of a rule type; false for unknown types.
bool rule_kind(int64_t t, RuleKind& k) {
  // The first row with the type wins, so the codes from rule and chalert must not overlap. On a
  // miss k is left untouched.
  for (const RuleKind& r : kRuleKinds)
    if (r.type == t) {
      k = r;
      return true;
    }
  return false;
}

bool filter_allowed(Filters allowed, const std::optional<Filter>& f) {
  // An absent filter and one of type NoFilter count the same, and leftover predicate or value
  // members are then ignored.
  if (!f || f->FilterType == rule::NoFilter) return true;  // none
  if (!f->IsValid()) return false;
  switch (allowed) {
    case Filters::None: return false;
    case Filters::Name: return f->FilterType == rule::NameFilter;
    case Filters::NameOrDB: return f->FilterType == rule::NameFilter || f->FilterType == rule::DatabaseFilter;
    case Filters::Contains: return f->FilterType == rule::NameFilter && f->Predicate == rule::Contains;
  }
  return false;
}

// The ranges follow the numeric unit codes: 1 to 5 are byte factors, 101 to 104 time factors. A
// size rule with unit 3 (MiB) passes, with 102 (Minutes) it fails.
bool unit_allowed(Units u, int64_t unit) {
  switch (u) {
    case Units::Plain: return unit == rule::Plain;
    case Units::Bytes: return unit >= rule::Bytes && unit <= rule::TiB;
    case Units::Time: return unit >= rule::Seconds && unit <= rule::Days;
  }
  return false;
}

}  // namespace

bool AlertingRule::IsValid() const {
  // Filled in by rule_kind, and read only after that has returned true.
  RuleKind k;
  if (!rule_kind(RuleType, k)) return false;
  if (!filter_allowed(k.filters, Filter)) return false;
  // The finite test is needed besides the sign test, since NaN < 0 is false and would pass.
  if (!std::isfinite(Value1) || Value1 < 0) return false;
  if (!unit_allowed(k.units, Unit1)) return false;
  // The one type with a second threshold: Value1 is the age, in a time unit, and Value2 a plain
  // count. For the other types Value2 and Unit2 are not checked.
  if (RuleType == rule::LongTransactions && (!std::isfinite(Value2) || Value2 < 0 || Unit2 != rule::Plain))
    return false;
  return true;
}

}  // namespace api
