/*
 * Reads TOML text into a Config and prints a Config with its passwords and API key masked.
 * DecodeConfig parses the text, lets a Decoder match each table's keys to lists of field names
 * with setters, and assigns the result only when all of it decoded. Keys that are absent leave
 * their fields as they were, so a file is laid over defaults. LoadConfigInto and LoadConfigFile
 * add the reading of the file; MaskDSN and the formatters serve the printing.
 */
#include "util/config.h"

#include <filesystem>
#include <functional>
#include <vector>

#include <fmt/ranges.h>
#include <toml++/toml.h>

#include "util/files.h"
#include "util/log.h"
#include "util/strings.h"

namespace util {

namespace {

std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "nothing";
  }
}

// Setters keep a pointer to the Decoder and references to the fields they fill, so both must
// outlive them. source_ is a view: the text behind it must stay alive as long.
class Decoder {
 public:
  explicit Decoder(std::string_view source) : source_(source) {}

  using Setter = std::function<Error(const toml::node&, const std::string& key)>;
  struct Field {
    std::string_view name;
    Setter set;
  };

  Error typeError(const toml::node& n, const std::string& key, std::string_view want) const {
    const auto& b = n.source().begin;
    return errorf("{}:{}:{}: {}: expected {}, found {}", source_, b.line, b.column, key, want,
                  typeName(n.type()));
  }

  // Applies the keys of t to the matching fields. Keys that match a field
  // only without regard to case go first, exact matches last, so that an
  // exact key wins over a differently-cased twin.
  Error table(const toml::table& t, const std::vector<Field>& fields, const std::string& prefix) const {
    for (int pass = 0; pass < 2; ++pass) {
      for (auto&& [k, v] : t) {
        const Field* f = nullptr;
        bool exact = false;
        for (const auto& fd : fields) {
          if (fd.name == k.str()) {
            f = &fd;
            exact = true;
            break;
          }
        }
        if (!f) {
          for (const auto& fd : fields) {
            if (iequals(fd.name, k.str())) {
              f = &fd;
              break;
            }
          }
        }
        // Keys that match no field are dropped without an error. The test lets each matched key
        // through in one pass only: with debug and Debug both present, debug is set in pass 0 and
        // Debug overwrites it in pass 1.
        if (!f || exact != (pass == 1)) continue;
        // The first error ends the walk with earlier fields already set, which is why DecodeConfig
        // hands in a copy.
        if (auto e = f->set(v, prefix + std::string(k.str())); !e.ok()) return e;
      }
    }
    return {};
  }

  Setter text(std::string& dst) const {
    return [this, &dst](const toml::node& n, const std::string& key) -> Error {
      const auto* s = n.as_string();
      if (!s) return typeError(n, key, "string");
      dst = s->get();
      return {};
    };
  }

  Setter boolean(bool& dst) const {
    return [this, &dst](const toml::node& n, const std::string& key) -> Error {
      const auto* b = n.as_boolean();
      if (!b) return typeError(n, key, "boolean");
      dst = b->get();
      return {};
    };
  }

  // An integer of 1 or more.
  Setter count(int64_t& dst) const {
    return [this, &dst](const toml::node& n, const std::string& key) -> Error {
      const auto* i = n.as_integer();
      if (!i) return typeError(n, key, "integer");
      if (i->get() < 1) {
        const auto& b = n.source().begin;
        return errorf("{}:{}:{}: {}: expected 1 or more, found {}", source_, b.line, b.column, key, i->get());
      }
      dst = i->get();
      return {};
    };
  }

  Setter texts(std::vector<std::string>& dst) const {
    return [this, &dst](const toml::node& n, const std::string& key) -> Error {
      const auto* a = n.as_array();
      if (!a) return typeError(n, key, "array");
      // Collected aside so that a bad element leaves dst as it was. The new list replaces the old
      // one and is not appended to it.
      std::vector<std::string> out;
      for (size_t i = 0; i < a->size(); ++i) {
        const auto* s = (*a)[i].as_string();
        if (!s) return typeError((*a)[i], fmt::format("{}[{}]", key, i), "string");
        out.push_back(s->get());
      }
      dst = std::move(out);
      return {};
    };
  }

  // The field list is moved into the closure because it has to live on after this call. Running
  // table() again applies the same key matching one level down, with "SMTP." put before the keys
  // for messages.
  Setter subtable(std::vector<Field> fields) const {
    return [this, fields = std::move(fields)](const toml::node& n, const std::string& key) -> Error {
      const auto* t = n.as_table();
      if (!t) return typeError(n, key, "table");
      return table(*t, fields, key + ".");
    };
  }

  std::vector<Field> smtp(SMTPConfig& c) const {
    return {{"Server", text(c.Server)},
            {"From", text(c.From)},
            {"Username", text(c.Username)},
            {"Password", text(c.Password)}};
  }

  std::vector<Field> influx(metrics::InfluxDBConfig& c) const {
    return {{"Addr", text(c.Addr)},
            {"Username", text(c.Username)},
            {"Password", text(c.Password)},
            {"Database", text(c.Database)},
            {"Debug", boolean(c.Debug)}};
  }

  std::vector<Field> mailchimp(MailChimpConfig& c) const {
    return {{"APIKey", text(c.APIKey)}, {"ListID", text(c.ListID)}};
  }

  // Job names are map keys and match exactly; a job named in the file is
  // decoded over the entry of that name.
  Setter jobs(cron::Config& dst) const {
    return [this, &dst](const toml::node& n, const std::string& key) -> Error {
      const auto* t = n.as_table();
      if (!t) return typeError(n, key, "table");
      for (auto&& [name, v] : *t) {
        std::string jkey = key + "." + std::string(name.str());
        const auto* jt = v.as_table();
        if (!jt) return typeError(v, jkey, "table");
        // operator[] adds an empty job for a new name and returns the present one otherwise, so a
        // file that gives only Spec keeps the Commands already there.
        cron::JobConfig& job = dst[std::string(name.str())];
        std::vector<Field> f{{"Spec", text(job.Spec)}, {"Commands", texts(job.Commands)}};
        if (auto e = table(*jt, f, jkey + "."); !e.ok()) return e;
      }
      return {};
    };
  }

  // A new option needs an entry here, or its key is ignored in silence; the formatter at the end
  // has its own list.
  std::vector<Field> config(Config& c) const {
    return {{"Listen", text(c.Listen)},
            {"DSN", text(c.DSN)},
            {"Debug", boolean(c.Debug)},
            {"SMTP", subtable(smtp(c.SMTP))},
            {"InfluxDB", subtable(influx(c.InfluxDB))},
            {"CronJob", jobs(c.CronJob)},
            {"MailChimp", subtable(mailchimp(c.MailChimp))},
            {"ExtURL", text(c.ExtURL)},
            {"AccessLog", boolean(c.AccessLog)},
            {"Origin", text(c.Origin)},
            {"SupportChat", boolean(c.SupportChat)},
            {"MondayMailTestTo", text(c.MondayMailTestTo)},
            {"ReportTransactions", count(c.ReportTransactions)}};
  }

  std::string_view source() const { return source_; }

 private:
  std::string_view source_;
};

Result<std::string> readFile(const std::string& path) {
  std::error_code ec;
  // Linux lets a directory be opened for reading and fails only on the read, so it is caught here
  // with a clear message. If the check itself fails it yields false, and ReadFile is tried.
  if (std::filesystem::is_directory(path, ec)) return errorf("read {}: is a directory", path);
  return ReadFile(path);
}

}  // namespace

Error DecodeConfig(std::string_view text, Config& cfg, std::string_view source) {
  Config next = cfg;
  try {
    toml::table doc = toml::parse(text, source);
    Decoder d(source);
    if (auto e = d.table(doc, d.config(next), ""); !e.ok()) return e;
  } catch (const toml::parse_error& e) {
    // Caught before std::exception, from which parse_error derives, or the position would be lost.
    const auto& b = e.source().begin;
    return errorf("{}:{}:{}: {}", source, b.line, b.column, e.description());
  } catch (const std::exception& e) {
    return errorf("{}: {}", source, e.what());
  }
  cfg = std::move(next);
  return {};
}

Error LoadConfigInto(const std::string& path, Config& cfg) {
  auto text = readFile(path);
  if (!text) return text.error();
  return DecodeConfig(*text, cfg, path);
}

Result<Config> LoadConfigFile(const std::string& path, const Config& base) {
  Config c = base;
  if (auto e = LoadConfigInto(path, c); !e.ok()) return e;
  return c;
}

namespace {

// Masks the value of every "password" query parameter of a URI.
std::string maskQueryPassword(std::string s) {
  auto q = s.find('?');
  if (q == std::string::npos) return s;
  size_t pos = q + 1;
  while (pos <= s.size()) {
    size_t amp = s.find('&', pos);
    if (amp == std::string::npos) amp = s.size();
    size_t eq = s.find('=', pos);
    // The '=' can belong to a later parameter: in "a&b=1" the search from "a" finds it at 3, past
    // the '&' at 1, so "a" has no value to mask.
    if (eq != std::string::npos && eq < amp && iequals(std::string_view(s).substr(pos, eq - pos), "password")) {
      std::string m = log::mask(std::string_view(s).substr(eq + 1, amp - eq - 1));
      s.replace(eq + 1, amp - eq - 1, m);
      // The mask may differ in length from the value, so the end of the parameter is worked out
      // again.
      amp = eq + 1 + m.size();
    }
    pos = amp + 1;
  }
  return s;
}

// A fixed set, so the result does not depend on the locale, and a negative char needs no cast as
// it would for std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string MaskDSN(std::string_view dsn) {
  // A URI may carry the password as a query parameter too, so the result of MaskURL goes through a
  // second masking.
  if (dsn.starts_with("postgresql://") || dsn.starts_with("postgres://")) {
    return maskQueryPassword(MaskURL(dsn));
  }
  // keyword = value pairs; values are bare words or single-quoted, with
  // backslash escapes in both.
  std::string out;
  size_t i = 0, n = dsn.size();
  while (i < n) {
    size_t ws = i;
    while (i < n && isSpace(dsn[i])) ++i;
    out += dsn.substr(ws, i - ws);
    if (i >= n) break;
    size_t ks = i;
    while (i < n && dsn[i] != '=' && !isSpace(dsn[i])) ++i;
    std::string_view key = dsn.substr(ks, i - ks);
    while (i < n && isSpace(dsn[i])) ++i;
    // Without '=' the pairs cannot be told apart and a password could be anywhere, so the whole
    // text is masked, not only the rest.
    if (i >= n || dsn[i] != '=') return log::mask(dsn);  // not a form we can read
    ++i;
    while (i < n && isSpace(dsn[i])) ++i;
    size_t vs = i;
    // A backslash takes the next character with it, so the middle quote in 'a\'b' does not end the
    // value. The test i + 1 < n keeps a final backslash from carrying i past n.
    if (i < n && dsn[i] == '\'') {
      ++i;
      while (i < n && dsn[i] != '\'') i += (dsn[i] == '\\' && i + 1 < n) ? 2 : 1;
      if (i >= n) return log::mask(dsn);
      ++i;
    } else {
      while (i < n && !isSpace(dsn[i])) i += (dsn[i] == '\\' && i + 1 < n) ? 2 : 1;
    }
    std::string_view value = dsn.substr(vs, i - vs);
    // In "host=db password=s3" the second pair has ks 8 and vs 17: "password=" is copied as
    // written and only "s3" is masked. A quoted value goes to the mask with its quotes.
    out += dsn.substr(ks, vs - ks);
    out += key == "password" ? log::mask(value) : std::string(value);
  }
  return out;
}

}  // namespace util

using fmt::format_context;

auto fmt::formatter<util::SMTPConfig>::format(const util::SMTPConfig& c, format_context& ctx) const
    -> format_context::iterator {
  return fmt::format_to(ctx.out(), "{{Server:{} From:{} Username:{} Password:{}}}", c.Server, c.From,
                        c.Username, util::log::mask(c.Password));
}

auto fmt::formatter<util::MailChimpConfig>::format(const util::MailChimpConfig& c,
                                                   format_context& ctx) const -> format_context::iterator {
  return fmt::format_to(ctx.out(), "{{APIKey:{} ListID:{}}}", util::log::mask(c.APIKey), c.ListID);
}

auto fmt::formatter<util::metrics::InfluxDBConfig>::format(const util::metrics::InfluxDBConfig& c,
                                                           format_context& ctx) const
    -> format_context::iterator {
  return fmt::format_to(ctx.out(), "{{Addr:{} Username:{} Password:{} Database:{} Debug:{}}}",
                        util::MaskURL(c.Addr), c.Username, util::log::mask(c.Password), c.Database,
                        c.Debug);
}

auto fmt::formatter<util::Config>::format(const util::Config& c, format_context& ctx) const
    -> format_context::iterator {
  // SMTP and InfluxDB print through their own formatters, which mask the passwords. Each format_to
  // returns the place after its text, so out is passed on from one call to the next.
  auto out = fmt::format_to(ctx.out(), "{{Listen:{} DSN:{} Debug:{} SMTP:{} InfluxDB:{} CronJob:map[",
                            c.Listen, util::MaskDSN(c.DSN), c.Debug, c.SMTP, c.InfluxDB);
  bool first = true;
  for (const auto& [name, job] : c.CronJob) {
    out = fmt::format_to(out, "{}{}:{{Spec:{} Commands:[{}]}}", first ? "" : " ", name, job.Spec,
                         fmt::join(job.Commands, " "));
    first = false;
  }
  return fmt::format_to(out,
                        "] MailChimp:{} ExtURL:{} AccessLog:{} Origin:{} SupportChat:{} "
                        "MondayMailTestTo:{} ReportTransactions:{}}}",
                        c.MailChimp, util::MaskURL(c.ExtURL), c.AccessLog, c.Origin, c.SupportChat,
                        c.MondayMailTestTo, c.ReportTransactions);
}
