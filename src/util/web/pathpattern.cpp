/*
 * Turns a path pattern into a flat list of parts, each a set of bytes with a least and greatest
 * repeat count, and matches whole paths against it. AddLiteral and AddVariable append parts in
 * call order, so they must be called in the order of the pattern; a variable also records which
 * parts are its own. Match tries the longest repeats first and backtracks on an explicit stack,
 * remembering dead ends so that hard expressions do not take exponential time.
 */
#include "util/web/pathpattern.h"

#include <cstdint>
#include <limits>

namespace util::web {

namespace {

using Set = std::bitset<256>;
// As a part's max this means no upper limit; run still stops at the end of the path.
constexpr size_t kMany = std::numeric_limits<size_t>::max();

Set charSet(char c) {
  Set s;
  s.set(static_cast<uint8_t>(c));
  return s;
}

// Both ends are included. The counter is an int because a byte-sized one would wrap at 255 and
// never pass hi.
Set rangeSet(int lo, int hi) {
  Set s;
  for (int c = lo; c <= hi; c++) s.set(static_cast<size_t>(c));
  return s;
}

// The set of an escape's letter ("d", "w", "s" and their capitals), or of
// the character itself.
Set escapeSet(char c) {
  Set digits = rangeSet('0', '9');
  Set word = digits | rangeSet('a', 'z') | rangeSet('A', 'Z') | charSet('_');
  Set space;
  for (char s : {' ', '\t', '\n', '\r', '\f', '\v'}) space |= charSet(s);
  switch (c) {
    // The complements below span all 256 byte values, so "\D", "\W" and "\S" also take each byte
    // of a multi-byte UTF-8 character.
    case 'd': return digits;
    case 'D': return ~digits;
    case 'w': return word;
    case 'W': return ~word;
    case 's': return space;
    case 'S': return ~space;
    default: return charSet(c);
  }
}

bool isEscapeClass(char c) { return std::string_view("dDwWsS").find(c) != std::string_view::npos; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at expr[i]; false when there is none.
bool number(std::string_view expr, size_t& i, size_t& out) {
  size_t start = i;
  out = 0;
  while (i < expr.size() && digit(expr[i])) {
    // Checked before each further digit, so out stays near a million at most and cannot overflow.
    if (out > 100000) return false;
    out = out * 10 + static_cast<size_t>(expr[i] - '0');
    i++;
  }
  return i > start;
}

}  // namespace

void PathPattern::AddLiteral(std::string_view text) {
  for (char c : text) parts_.push_back({charSet(c), 1, 1});
}

Error PathPattern::AddVariable(std::string name, std::string_view expr) {
  // Collected apart and appended only at the end, so an expression that fails leaves the pattern
  // as it was.
  std::vector<Part> parts;
  size_t i = 0;
  while (i < expr.size()) {
    Part p;
    char c = expr[i++];
    if (c == '[') {
      bool negate = i < expr.size() && expr[i] == '^';
      if (negate) i++;
      // As in ECMAScript, "]" ends the class even first: "[]" matches nothing.
      bool closed = false;
      while (i < expr.size()) {
        char a = expr[i++];
        if (a == ']') {
          closed = true;
          break;
        }
        int lo = static_cast<uint8_t>(a);
        if (a == '\\') {
          if (i >= expr.size()) return errorf("expression ends with a backslash: {}", expr);
          char e = expr[i++];
          if (isEscapeClass(e)) {
            // A class such as "\d" joins the set whole and cannot begin a range, so the range
            // check below is skipped.
            p.set |= escapeSet(e);
            continue;
          }
          lo = static_cast<uint8_t>(e);
        }
        // A range "a-z"; a "-" first or last is itself.
        if (i + 1 < expr.size() && expr[i] == '-' && expr[i + 1] != ']') {
          i++;
          char b = expr[i++];
          if (b == '\\') {
            if (i >= expr.size() || isEscapeClass(expr[i])) return errorf("bad range in {}", expr);
            b = expr[i++];
          }
          int hi = static_cast<uint8_t>(b);
          if (hi < lo) return errorf("bad range in {}", expr);
          p.set |= rangeSet(lo, hi);
        } else {
          p.set.set(static_cast<size_t>(lo));
        }
      }
      if (!closed) return errorf("unclosed character class in {}", expr);
      // Flipped only once all members are in: "[^/]" becomes every byte except the slash.
      if (negate) p.set.flip();
    } else if (c == '.') {
      p.set = ~(charSet('\n') | charSet('\r'));
    } else if (c == '\\') {
      if (i >= expr.size()) return errorf("expression ends with a backslash: {}", expr);
      p.set = escapeSet(expr[i++]);
    } else if (std::string_view("()|^$*+?{}").find(c) != std::string_view::npos) {
      return errorf("unsupported '{}' in {}", c, expr);
    } else {
      p.set = charSet(c);
    }
    // Repetition.
    if (i < expr.size()) {
      char q = expr[i];
      if (q == '+' || q == '*' || q == '?') {
        i++;
        p.min = q == '+' ? 1 : 0;
        p.max = q == '?' ? 1 : kMany;
      } else if (q == '{') {
        i++;
        // "{3}" gives 3 and 3, "{2,4}" gives 2 and 4, and "{2,}" gives 2 and kMany. "{4,2}" is
        // refused below because max is under min.
        if (!number(expr, i, p.min)) return errorf("bad repetition in {}", expr);
        p.max = p.min;
        if (i < expr.size() && expr[i] == ',') {
          i++;
          p.max = kMany;
          if (i < expr.size() && digit(expr[i]) && !number(expr, i, p.max)) return errorf("bad repetition in {}", expr);
        }
        if (i >= expr.size() || expr[i] != '}' || p.max < p.min) return errorf("bad repetition in {}", expr);
        i++;
      }
      // Refuses a second repetition sign, so lazy "+?" and possessive "++" give an error rather
      // than being taken as something else.
      if (i < expr.size() && (expr[i] == '?' || expr[i] == '+' || expr[i] == '*' || expr[i] == '{'))
        return errorf("unsupported repetition in {}", expr);
    }
    parts.push_back(p);
  }
  if (parts.empty()) return errorf("empty expression for {}", name);
  // Must come before the insert: parts_.size() is still the index of the variable's first part.
  // The range excludes its end: after the literal "/a/", "[0-9]+" gets 3 and 4.
  vars_.push_back({std::move(name), parts_.size(), parts_.size() + parts.size()});
  parts_.insert(parts_.end(), parts.begin(), parts.end());
  return {};
}

bool PathPattern::Match(std::string_view path, std::map<std::string, std::string>* vars) const {
  const size_t n = path.size(), count = parts_.size();
  if (count == 0) return n == 0;
  // How many characters from pos the part may take, at most.
  auto run = [&](size_t part, size_t pos) {
    const Part& p = parts_[part];
    size_t k = 0;
    while (k < p.max && pos + k < n && p.set[static_cast<uint8_t>(path[pos + k])]) k++;
    return k;
  };
  // Parts from part on that cannot match the rest of the path from pos.
  std::vector<bool> failed(count * (n + 1), false);
  auto idx = [&](size_t part, size_t pos) { return part * (n + 1) + pos; };

  struct Frame {
    size_t part, pos, take;
    bool tried;
  };
  std::vector<Frame> stack;
  size_t r = run(0, 0);
  // From here on each frame's take is at least its part's min, which keeps the decrement below
  // from going under it.
  if (r < parts_[0].min) return false;
  stack.push_back({0, 0, r, false});
  bool matched = false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    // Being on top again with tried set means that what followed this take did not work out.
    if (f.tried) {  // the longer take failed: one fewer
      if (f.take == parts_[f.part].min) {
        // Every allowed take has failed, so another route to the same part and position need not
        // try it again.
        failed[idx(f.part, f.pos)] = true;
        stack.pop_back();
        continue;
      }
      f.take--;
    }
    f.tried = true;
    size_t next = f.part + 1, at = f.pos + f.take;
    if (next == count) {
      // The last part must end exactly at the end of the path; otherwise the frame stays on top
      // and gives up one character next round.
      if (at == n) {
        matched = true;
        break;
      }
      continue;
    }
    if (failed[idx(next, at)]) continue;
    size_t k = run(next, at);
    if (k < parts_[next].min) {
      failed[idx(next, at)] = true;
      continue;
    }
    // May move the frames in memory, so f must not be used after this.
    stack.push_back({next, at, k, false});
  }
  if (!matched) return false;
  // On a match the stack holds one frame per part, in order, so stack[k] belongs to part k.
  // Without a match, vars is left untouched.
  if (vars) {
    vars->clear();
    for (const auto& v : vars_) {
      size_t from = stack[v.first].pos;
      // A variable ends where the next part starts. With "/", "[a-z]+" and "b" on "/ab", the
      // variable first takes "ab", then gives back "b"; the last part starts at 2, so the value is
      // "a".
      size_t to = v.last < count ? stack[v.last].pos : n;
      (*vars)[v.name] = std::string(path.substr(from, to - from));
    }
  }
  return true;
}

}  // namespace util::web
