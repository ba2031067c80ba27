// Turns the settings catalogue (PostgreSQL COPY text format with a header
// line: pgversion, name, unit, category, short_desc, extra_desc; \N is NULL)
// into a C++ source that holds the INSERT statements of the schema texts:
//   kSettingsInfoRows10  the rows of "9.3" to "10"
//   kSettingsInfoRows11  the rows of "11"
// Usage: settings_sql INPUT.tsv OUTPUT.cpp
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Field = std::optional<std::string>;

bool fail(const std::string& msg) {
  std::cerr << "settings_sql: " << msg << "\n";
  return false;
}

int octal(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One field of COPY text format.
bool unescape(const std::string& in, Field& out) {
  if (in == "\\N") {
    out.reset();
    return true;
  }
  std::string s;
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c != '\\') {
      s.push_back(c);
      continue;
    }
    if (++i >= in.size()) return false;
    char e = in[i];
    switch (e) {
      case 'b': s.push_back('\b'); break;
      case 'f': s.push_back('\f'); break;
      case 'n': s.push_back('\n'); break;
      case 'r': s.push_back('\r'); break;
      case 't': s.push_back('\t'); break;
      case 'v': s.push_back('\v'); break;
      case 'x': {
        int v = 0, n = 0;
        while (n < 2 && i + 1 < in.size() && hex(in[i + 1]) >= 0) v = v * 16 + hex(in[++i]), n++;
        if (n == 0) {
          s.push_back('x');
        } else {
          s.push_back(static_cast<char>(v));
        }
        break;
      }
      default:
        if (octal(e) >= 0) {
          int v = octal(e), n = 1;
          while (n < 3 && i + 1 < in.size() && octal(in[i + 1]) >= 0) v = v * 8 + octal(in[++i]), n++;
          s.push_back(static_cast<char>(v));
        } else {
          s.push_back(e);  // any other character stands for itself
        }
    }
  }
  out = std::move(s);
  return true;
}

// An SQL literal that reads the same whatever standard_conforming_strings is.
std::string literal(const Field& f) {
  if (!f) return "NULL";
  bool escape = f->find('\\') != std::string::npos;
  std::string out = escape ? "E'" : "'";
  for (char c : *f) {
    if (c == '\'') out += "''";
    else if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  return out + "'";
}

// The text as a C++ string literal, one source line per SQL line.
std::string cxx(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n\"\n    \""; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  size_t b = 0;
  while (true) {
    size_t e = line.find('\t', b);
    out.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: settings_sql INPUT.tsv OUTPUT.cpp\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[1]), 1;
  const std::vector<std::string> columns{"pgversion", "name", "unit", "category", "short_desc", "extra_desc"};
  const std::set<std::string> through10{"9.3", "9.4", "9.5", "9.6", "10"};
  std::string line;
  if (!std::getline(in, line)) return fail("empty input"), 1;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (split(line) != columns) return fail("unexpected header: " + line), 1;

  std::vector<std::string> rows10, rows11;
  size_t lineno = 1;
  while (std::getline(in, line)) {
    lineno++;
    if (line == "\\.") break;
    auto parts = split(line);
    if (parts.size() != columns.size())
      return fail("line " + std::to_string(lineno) + ": expected 6 fields"), 1;
    std::string values;
    Field version;
    for (size_t i = 0; i < parts.size(); i++) {
      Field f;
      if (!unescape(parts[i], f)) return fail("line " + std::to_string(lineno) + ": bad escape"), 1;
      if (i == 0) version = f;
      values += (i ? ", " : "") + literal(f);
    }
    std::string row = "(" + values + ")";
    if (version && through10.count(*version)) {
      rows10.push_back(row);
    } else if (version && *version == "11") {
      rows11.push_back(row);
    } else {
      return fail("line " + std::to_string(lineno) + ": unknown version"), 1;
    }
  }

  auto insert = [](const std::vector<std::string>& rows) {
    std::string sql =
        "INSERT INTO settings_info (pgversion, name, unit, category, short_desc, extra_desc) VALUES\n";
    for (size_t i = 0; i < rows.size(); i++) sql += rows[i] + (i + 1 < rows.size() ? ",\n" : ";\n");
    return sql;
  };

  std::ostringstream out;
  out << "// Generated by tools/settings_sql.cpp from src/db/data/settings_info.tsv; do not edit.\n"
      << "namespace db {\n"
      << "extern const char* const kSettingsInfoRows10;\n"
      << "extern const char* const kSettingsInfoRows11;\n"
      << "const char* const kSettingsInfoRows10 =\n    " << cxx(insert(rows10)) << ";\n"
      << "const char* const kSettingsInfoRows11 =\n    " << cxx(insert(rows11)) << ";\n"
      << "}  // namespace db\n";
  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  o << out.str();
  if (!o) return fail(std::string("cannot write ") + argv[2]), 1;
  return 0;
}
