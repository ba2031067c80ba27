/*
 * Parses a single mail address and writes addresses back in the form a header needs. A Parser
 * keeps the text and a cursor; its methods consume text from left to right and return what they
 * read or an error, and ParseAddress rewinds the cursor once to try a second reading. Parsing
 * resolves quotes and escapes, so the formatting functions work out from the characters alone
 * whether a local part must be quoted.
 */
#include "util/mailaddr.h"

#include <cstring>

#include "util/utf8.h"

namespace util {

namespace {

bool isAtextASCII(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero of its list, so a zero byte has to be ruled out
  // first.
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// Printable ASCII (VCHAR).
bool isVchar(unsigned char c) { return c >= 0x21 && c <= 0x7e; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool empty() const { return i_ >= s_.size(); }
  // Has no bounds check; make sure that empty() is false before calling it.
  char peek() const { return s_[i_]; }
  size_t pos() const { return i_; }
  void reset(size_t p) { i_ = p; }

  bool consume(char c) {
    if (!empty() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  void skipSpace() {
    while (!empty() && isWSP(s_[i_])) ++i_;
  }

  // Blanks and (possibly nested) comments.
  Error skipCFWS() {
    for (;;) {
      skipSpace();
      if (empty() || peek() != '(') return {};
      ++i_;
      // For "(a(b)c)x" depth runs 1, 2, 1, 0; the outer loop then looks for further blanks or
      // comments and stops at x.
      int depth = 1;
      while (depth > 0) {
        if (empty()) return Error("unclosed comment");
        char c = s_[i_];
        if (c == '\\') {
          if (i_ + 1 >= s_.size()) return Error("unclosed comment");
          // Steps over the escaped byte too, so that "\)" does not close the comment.
          i_ += 2;
          continue;
        }
        if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (!isWSP(c) && !isVchar(static_cast<unsigned char>(c))) {
          size_t n = utf8SeqLen(s_, i_);
          if (n < 2) return Error("bad character in comment");
          i_ += n;
          continue;
        }
        ++i_;
      }
    }
  }

  // Length of one atext character at the cursor (multi-byte UTF-8 counts as
  // atext), 0 when there is none.
  size_t atextLen(bool dot) const {
    if (empty()) return 0;
    auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '.') return dot ? 1 : 0;
    if (c < 0x80) return isAtextASCII(c) ? 1 : 0;
    size_t n = utf8SeqLen(s_, i_);
    return n >= 2 ? n : 0;
  }

  // An atom, or a dot-atom when dot is set. Unless permissive, a dot-atom
  // may not begin or end with a dot nor hold two dots in a row.
  Result<std::string> atom(bool dot, bool permissive) {
    size_t start = i_;
    while (size_t n = atextLen(dot)) i_ += n;
    // The whole run is taken before it is judged, so the cursor has moved even when the atom is
    // malformed. "J.R." ends in a dot and is refused in an address, while phrase passes permissive
    // and accepts it in a name.
    std::string a(s_.substr(start, i_ - start));
    if (a.empty()) return Error("invalid string");
    if (dot && !permissive &&
        (a.front() == '.' || a.back() == '.' || a.find("..") != std::string::npos))
      return Error("malformed dot atom");
    return a;
  }

  // A quoted string at the cursor (which holds the opening quote); gives its
  // content with quoted pairs resolved.
  Result<std::string> quotedString() {
    ++i_;
    std::string out;
    for (;;) {
      if (empty()) return Error("unclosed quoted-string");
      auto c = static_cast<unsigned char>(s_[i_]);
      // An escaped quote does not reach this test, because the branch below steps over the
      // backslash and its character together: "a\"b" gives a"b.
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return Error("unclosed quoted-string");
        c = static_cast<unsigned char>(s_[i_ + 1]);
        if (!isVchar(c) && !isWSP(static_cast<char>(c))) {
          size_t n = utf8SeqLen(s_, i_ + 1);
          if (n < 2) return Error("bad character in quoted-string");
          out.append(s_.substr(i_ + 1, n));
          i_ += 1 + n;
          continue;
        }
        out += static_cast<char>(c);
        i_ += 2;
        continue;
      }
      if (isVchar(c) || isWSP(static_cast<char>(c))) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      size_t n = utf8SeqLen(s_, i_);
      if (n < 2) return Error("bad character in quoted-string");
      out.append(s_.substr(i_, n));
      i_ += n;
    }
  }

  Result<std::string> addrSpec() {
    skipSpace();
    if (empty()) return Error("no addr-spec");
    std::string local;
    if (peek() == '"') {
      auto q = quotedString();
      if (!q) return q.error();
      local = std::move(*q);
    } else {
      auto a = atom(true, false);
      if (!a) return a.error();
      local = std::move(*a);
    }
    // atom refuses empty text itself, so this catches the quoted form ""@c.
    if (local.empty()) return Error("empty local part in addr-spec");
    if (!consume('@')) return Error("missing @ in addr-spec");
    skipSpace();
    if (empty()) return Error("no domain in addr-spec");
    std::string domain;
    if (peek() == '[') {
      // start stays on the opening bracket, so a domain literal keeps its brackets in the result.
      size_t start = i_++;
      for (;;) {
        if (empty()) return Error("unclosed domain-literal");
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == ']') break;
        if (c == '[' || c == '\\' || !(isVchar(c) || isWSP(static_cast<char>(c))))
          return Error("bad character in domain-literal");
        ++i_;
      }
      ++i_;
      domain = std::string(s_.substr(start, i_ - start));
    } else {
      auto a = atom(true, false);
      if (!a) return a.error();
      domain = std::move(*a);
    }
    return local + "@" + domain;
  }

  // Display name: words (atoms, which may hold dots, or quoted strings)
  // joined by single blanks.
  Result<std::string> phrase() {
    std::string out;
    int words = 0;
    for (;;) {
      if (auto e = skipCFWS(); !e.ok()) return e;
      if (empty()) break;
      std::string word;
      if (peek() == '"') {
        auto q = quotedString();
        if (!q) return q.error();
        word = std::move(*q);
      } else if (atextLen(true) > 0) {
        auto a = atom(true, true);
        if (!a) return a.error();
        word = std::move(*a);
      } else {
        // Anything that cannot start a word, such as "<", ends the name and is left for the
        // caller.
        break;
      }
      // Words are counted because a quoted word may be empty: "" Jo gives a blank and Jo, and ""
      // by itself still counts as a name.
      if (words++ > 0) out += ' ';
      out += word;
    }
    if (words == 0) return Error("missing word in phrase");
    return out;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool needsQuoting(std::string_view local) {
  // Together with the loop below this leaves unquoted just what atom(true, false) reads whole, so
  // an unquoted local part parses back to the same text.
  if (local.empty() || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos)
    return true;
  for (size_t i = 0; i < local.size();) {
    auto c = static_cast<unsigned char>(local[i]);
    if (c < 0x80) {
      if (c != '.' && !isAtextASCII(c)) return true;
      ++i;
      continue;
    }
    size_t n = utf8SeqLen(local, i);
    if (n < 2) return true;
    i += n;
  }
  return false;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // a"b becomes "a\"b", which quotedString turns back into a"b.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Result<MailAddress> ParseAddress(std::string_view text) {
  Parser p(text);
  if (auto e = p.skipCFWS(); !e.ok()) return e;
  if (p.empty()) return Error("no address");

  // A bare address first; else a display name and an angle address.
  size_t start = p.pos();
  if (auto spec = p.addrSpec(); spec.ok()) {
    if (auto e = p.skipCFWS(); !e.ok()) return e;
    if (p.empty()) return MailAddress{"", std::move(*spec)};
    // After a complete address the second reading makes sense just when a name or an angle address
    // could go on here; "a@b, c@d" stops at the comma and fails at once.
    if (p.peek() != '<' && p.peek() != '"' && p.atextLen(true) == 0)
      return Error("expected single address");
  }
  // An error from addrSpec is dropped and the second reading's error is reported: plain "jo" has
  // no @, is then read as a name, and fails with "no angle-addr".
  p.reset(start);

  MailAddress a;
  if (p.peek() != '<') {
    auto name = p.phrase();
    if (!name) return name.error();
    a.Name = std::move(*name);
  }
  if (auto e = p.skipCFWS(); !e.ok()) return e;
  if (!p.consume('<')) return Error("no angle-addr");
  auto spec = p.addrSpec();
  if (!spec) return spec.error();
  if (auto e = p.skipCFWS(); !e.ok()) return e;
  if (!p.consume('>')) return Error("unclosed angle-addr");
  a.Address = std::move(*spec);
  if (auto e = p.skipCFWS(); !e.ok()) return e;
  if (!p.empty()) return Error("expected single address");
  return a;
}

std::string FormatAddrSpec(std::string_view address) {
  // An unquoted local part may itself hold an @, so the last one divides: a@b@c gives "a@b"@c.
  size_t at = address.rfind('@');
  if (at == std::string_view::npos) return needsQuoting(address) ? quote(address) : std::string(address);
  std::string_view local = address.substr(0, at);
  std::string out = needsQuoting(local) ? quote(local) : std::string(local);
  out += address.substr(at);
  return out;
}

std::string FormatAddress(const MailAddress& a) {
  std::string spec = "<" + FormatAddrSpec(a.Address) + ">";
  if (a.Name.empty()) return spec;
  // Names are quoted without a test, so a comma or another special character in one cannot break
  // up an address list.
  return quote(a.Name) + " " + spec;
}

}  // namespace util
