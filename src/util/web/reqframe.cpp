/*
 * Finds where one HTTP request ends in a growing buffer, across repeated calls to scan. head waits
 * for the blank line, picks the framing from the header fields and re-enters scan, which then
 * counts a fixed length, walks the chunks or collects bytes until the peer closes. Offsets such as
 * bodyAt_ and cursor_ count from pos, so the caller must pass the same pos again and append behind
 * it. A body over maxBody_ is erased from the buffer as it arrives, and done then rewrites the
 * head to match.
 */
#include "util/web/reqframe.h"

#include <algorithm>
#include <string_view>

#include "util/strings.h"
#include "util/web/http.h"

namespace util::web {

namespace {

constexpr std::string_view kCRLF = "\r\n";
// A chunk-size line or a trailer longer than this is not HTTP.
constexpr size_t kMaxChunkLine = 4096;

// The views point into the buffer that was parsed and go stale once it changes. The has flags tell
// an absent field from an empty one: an empty Content-Length counts as present and then fails
// parseLength.
struct HeadInfo {
  std::string_view method;
  bool hasLength = false, hasEncoding = false, expectContinue = false;
  std::string_view length, encoding;
};

HeadInfo parseHead(std::string_view head) {
  HeadInfo h;
  size_t nl = head.find(kCRLF);
  std::string_view line = head.substr(0, nl);
  h.method = line.substr(0, line.find(' '));
  size_t at = nl == std::string_view::npos ? head.size() : nl + 2;
  while (at < head.size()) {
    size_t end = head.find(kCRLF, at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view l = head.substr(at, end - at);
    at = end + 2;
    auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = l.substr(0, colon), value = trimBlanks(l.substr(colon + 1));
    // The first of repeated fields counts, as in the library.
    if (iequals(name, "Content-Length") && !h.hasLength) {
      h.hasLength = true;
      h.length = value;
    } else if (iequals(name, "Transfer-Encoding") && !h.hasEncoding) {
      h.hasEncoding = true;
      h.encoding = value;
    } else if (iequals(name, "Expect") && iequals(value, "100-continue")) {
      h.expectContinue = true;
    }
  }
  return h;
}

// The head without the fields for which drop is true, plus extra lines.
template <typename Drop>
std::string rebuildHead(std::string_view head, Drop drop, std::string_view extra) {
  std::string out;
  size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    size_t end = head.find(kCRLF, at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view l = head.substr(at, end - at);
    at = end + 2;
    if (l.empty()) break;  // the blank line that ends the head
    auto colon = l.find(':');
    if (!first && colon != std::string_view::npos && drop(l.substr(0, colon))) continue;
    first = false;
    out.append(l);
    out.append(kCRLF);
  }
  out.append(extra);
  out.append(kCRLF);
  return out;
}

// At most 18 digits keep the value below 10^18, which fits uint64_t, so the loop needs no overflow
// test. Signs, inner blanks and empty text are refused.
bool parseLength(std::string_view v, uint64_t& out) {
  if (v.empty() || v.size() > 18) return false;
  out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// The size at the start of a chunk-size line (extensions after ";" are
// ignored); false when there is none.
bool parseChunkSize(std::string_view line, uint64_t& out) {
  size_t i = 0;
  out = 0;
  // Fifteen hex digits are 60 bits, so out cannot overflow; a sixteenth digit stays in rest and
  // fails the final test. "1a;x=1" gives 26.
  for (; i < line.size() && i < 15; i++) {
    char c = line[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    out = out * 16 + static_cast<uint64_t>(d);
  }
  if (i == 0) return false;
  std::string_view rest = trimBlanks(line.substr(i));
  return rest.empty() || rest.front() == ';';
}

}  // namespace

RequestFrame::Step RequestFrame::scan(std::string& buf, size_t pos) {
  switch (state_) {
    case State::Head:
      return head(buf, pos);
    case State::Length: {
      size_t avail = buf.size() - (pos + bodyAt_);
      if (dropping_) {
        // With length_ 1000 and maxBody_ 500, say 600 bytes arrive and are erased, then 700 more:
        // k is 400, and the other 300 stay as the start of what follows this request.
        size_t k = static_cast<size_t>(std::min<uint64_t>(avail, length_ - seen_));
        dropBodyBytes(buf, pos + bodyAt_, pos + bodyAt_ + k);
        seen_ += k;
        return seen_ == length_ ? done(buf, pos, pos + bodyAt_) : Step::More;
      }
      held_ = static_cast<size_t>(std::min<uint64_t>(avail, length_));
      return avail >= length_ ? done(buf, pos, pos + bodyAt_ + static_cast<size_t>(length_)) : Step::More;
    }
    case State::Chunks:
      return chunks(buf, pos);
    case State::UntilClose: {
      size_t avail = buf.size() - (pos + bodyAt_);
      // dropping_ has to stay set: once the bytes are erased, avail starts again from zero and
      // would fall below the limit.
      if (!dropping_ && avail > maxBody_) dropping_ = true;
      if (dropping_) {
        dropBodyBytes(buf, pos + bodyAt_, buf.size());
        held_ = 0;
      } else {
        held_ = avail;
      }
      return Step::More;
    }
    case State::Done:
      return Step::Complete;
  }
  return Step::Now;
}

RequestFrame::Step RequestFrame::atEOF(std::string& buf, size_t pos) {
  switch (state_) {
    case State::Head:
      return Step::More;
    case State::UntilClose:
      return done(buf, pos, buf.size());
    case State::Done:
      return Step::Complete;
    default:
      return Step::Now;
  }
}

RequestFrame::Step RequestFrame::head(std::string& buf, size_t pos) {
  // The blank line may be split between two reads, so the search steps back three bytes. With 10
  // bytes searched that end in "\r\n\r", it resumes at 7 and finds the end once "\n" arrives.
  size_t from = pos + (scanned_ >= 3 ? scanned_ - 3 : 0);
  size_t e = buf.find("\r\n\r\n", from);
  if (e == std::string::npos || e + 4 - pos > maxHead_) {
    scanned_ = buf.size() - pos;
    return scanned_ > maxHead_ ? Step::Now : Step::More;
  }
  bodyAt_ = e + 4 - pos;
  HeadInfo h = parseHead(std::string_view(buf).substr(pos, bodyAt_));
  if (h.method == "HEAD") {
    state_ = State::Done;
    return done(buf, pos, pos + bodyAt_);
  }
  if (h.hasEncoding) {
    state_ = iequals(h.encoding, "chunked") ? State::Chunks : State::UntilClose;
    cursor_ = bodyAt_;
  } else if (h.hasLength) {
    if (!parseLength(h.length, length_)) return Step::Now;
    state_ = State::Length;
    dropping_ = length_ > maxBody_;
  } else {
    state_ = State::Done;
    return done(buf, pos, pos + bodyAt_);
  }
  // A client that waits for "100 Continue" gets it from us, before the
  // body is read; the library must not send another.
  if (h.expectContinue) {
    std::string head = rebuildHead(std::string_view(buf).substr(pos, bodyAt_),
                                   [](std::string_view name) { return iequals(name, "Expect"); }, "");
    // The shorter head shifts the body, so bodyAt_ and a cursor_ resting on it must move too. The
    // views in h are stale from here on.
    buf.replace(pos, bodyAt_, head);
    if (cursor_ == bodyAt_) cursor_ = head.size();
    bodyAt_ = head.size();
    continue_ = true;
  }
  Step s = scan(buf, pos);
  if (s != Step::More) continue_ = false;  // the body is here already
  return s;
}

RequestFrame::Step RequestFrame::chunks(std::string& buf, size_t pos) {
  for (;;) {
    // While dropping, what was consumed is erased and the cursor returns to the body's start, so a
    // long body does not pile up in the buffer.
    if (dropping_ && cursor_ > bodyAt_) {
      dropBodyBytes(buf, pos + bodyAt_, pos + cursor_);
      cursor_ = bodyAt_;
    }
    size_t at = pos + cursor_;
    switch (chunk_) {
      case Chunk::Size:
      case Chunk::Trailer: {
        size_t nl = buf.find(kCRLF, at);
        if (nl == std::string::npos) return buf.size() - at > kMaxChunkLine ? Step::Now : Step::More;
        std::string_view line(buf.data() + at, nl - at);
        if (line.size() > kMaxChunkLine) return Step::Now;
        cursor_ = nl + 2 - pos;
        if (chunk_ == Chunk::Trailer) {
          if (line.empty()) {
            state_ = State::Done;
            return done(buf, pos, pos + cursor_);
          }
          continue;  // a trailer field
        }
        uint64_t size = 0;
        if (!parseChunkSize(line, size)) return Step::Now;
        if (size == 0) {
          chunk_ = Chunk::Trailer;
          continue;
        }
        // Sizes count when announced, before the data arrives. With maxBody_ 100, chunks of 60 and
        // 50 make seen_ 110: dropping starts at the second size line, and the 60 bytes already
        // stored go at the top of the loop.
        seen_ += size;
        if (seen_ > maxBody_) dropping_ = true;
        length_ = size;
        chunk_ = Chunk::Data;
        continue;
      }
      case Chunk::Data: {
        // length_ is what the current chunk still lacks: of a 5-byte chunk with 3 bytes here, k is
        // 3, length_ becomes 2 and the next call resumes there.
        size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size() - at, length_));
        cursor_ += k;
        length_ -= k;
        if (!dropping_) held_ += k;
        if (length_ > 0) return Step::More;
        chunk_ = Chunk::DataEnd;
        continue;
      }
      case Chunk::DataEnd:
        if (buf.size() - at < 2) return Step::More;
        if (buf.compare(at, 2, kCRLF) != 0) return Step::Now;
        cursor_ += 2;
        chunk_ = Chunk::Size;
        continue;
    }
  }
}

RequestFrame::Step RequestFrame::done(std::string& buf, size_t pos, size_t end) {
  state_ = State::Done;
  if (dropping_ && !dropped_) {
    // What is left of the body goes; the head says there is none.
    dropBodyBytes(buf, pos + bodyAt_, end);
    // Transfer-Encoding goes too, since the chunk framing it announced has been erased. The body
    // had to go first, because its offsets rest on the old bodyAt_.
    std::string head = rebuildHead(std::string_view(buf).substr(pos, bodyAt_),
                                   [](std::string_view name) {
                                     return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
                                   },
                                   "Content-Length: 0\r\n");
    buf.replace(pos, bodyAt_, head);
    bodyAt_ = head.size();
    dropped_ = true;
    held_ = 0;
  }
  return Step::Complete;
}

void RequestFrame::dropBodyBytes(std::string& buf, size_t from, size_t to) {
  if (to > from) buf.erase(from, to - from);
}

}  // namespace util::web
