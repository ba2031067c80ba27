// Where one HTTP/1.1 request ends in the bytes received so far. The server
// reads each request in full before a worker thread serves it, so that slow
// and idle clients hold no thread; this finds the end without parsing more
// than the framing (head end, Content-Length, chunks). The HTTP library
// still parses the request itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace util::web {

class RequestFrame {
 public:
  enum class Step {
    More,      // incomplete: wait for more bytes
    Complete,  // the whole request is at the front
    Now,       // serve it as it is: malformed, or larger than can be held
  };

  // maxHead: bytes of request line and headers; maxBody: body bytes held.
  RequestFrame(size_t maxHead, size_t maxBody) : maxHead_(maxHead), maxBody_(maxBody) {}

  // Looks at buf from pos, where the request starts, up to its end; call
  // again with the same pos after more bytes were appended. Rewrites the
  // head in buf when it drops the Expect header (see wantsContinue) or a
  // body longer than maxBody (see bodyDropped), whose bytes it removes.
  Step scan(std::string& buf, size_t pos);

  // The peer closed its sending side: a body that lasts until the close is
  // complete; anything else incomplete is served as it is, or, when not even
  // the head arrived, not at all (More).
  Step atEOF(std::string& buf, size_t pos);

  bool headDone() const { return state_ != State::Head; }
  // The client waits for "100 Continue" before it sends its body: send it
  // (once); the Expect header was taken out of the head.
  bool wantsContinue() const { return continue_ && !continueSent_; }
  void continueSent() { continueSent_ = true; }
  // The body was longer than maxBody and was dropped: the head now says
  // "Content-Length: 0".
  bool bodyDropped() const { return dropped_; }
  // Bytes of body held so far (0 once dropped).
  size_t bodyHeld() const { return state_ == State::Head ? 0 : held_; }

 private:
  enum class State { Head, Length, Chunks, UntilClose, Done };
  enum class Chunk { Size, Data, DataEnd, Trailer };

  Step head(std::string& buf, size_t pos);
  Step chunks(std::string& buf, size_t pos);
  Step done(std::string& buf, size_t pos, size_t end);
  void dropBodyBytes(std::string& buf, size_t from, size_t to);

  size_t maxHead_, maxBody_;
  State state_ = State::Head;
  size_t scanned_ = 0;   // head: bytes already searched for its end (from pos)
  size_t bodyAt_ = 0;    // body start, from pos
  size_t cursor_ = 0;    // chunks: next unread byte, from pos
  uint64_t length_ = 0;  // Content-Length, or the current chunk's size
  uint64_t seen_ = 0;    // body bytes that arrived (dropped ones too)
  size_t held_ = 0;      // body bytes kept in buf
  Chunk chunk_ = Chunk::Size;
  bool continue_ = false, continueSent_ = false;
  bool dropping_ = false, dropped_ = false;
};

}  // namespace util::web
