/*
 * Wraps zlib's streaming inflater and its one-shot compressor. inflate() works through a fixed
 * buffer and checks the limit and the caller's reserve() before each append, while deflate() sizes
 * its output for the worst case and finishes in a single call.
 */
#include "util/gzip.h"

#include <algorithm>
#include <limits>

#include <zlib.h>

namespace util::gzip {

Inflate inflate(std::string_view in, std::string& out, std::string& why, size_t limit, size_t hint,
                const std::function<bool(size_t)>& reserve) {
  // zlib counts input in uInt; a larger size would be cut off silently.
  if (in.size() > std::numeric_limits<uInt>::max()) {
    why = "gzip: body too large";
    return Inflate::TooLarge;
  }
  z_stream zs{};
  // Adding 16 makes zlib accept the gzip wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    why = "gzip: cannot start the decompressor";
    return Inflate::Broken;
  }
  // Releases the zlib state on every return below.
  struct Close {
    z_stream* zs;
    ~Close() { inflateEnd(zs); }
  } close{&zs};
  // zlib sets head.done to 1 once the header is complete, which separates BadHeader from Broken.
  gz_header head{};
  inflateGetHeader(&zs, &head);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  if (!reserve(hint)) return Inflate::Busy;
  out.reserve(hint);
  char buf[64 * 1024];
  bool first_member = true;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = ::inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof buf - zs.avail_out;
    if (out.size() + produced > limit) {
      why = "gzip: inflated body too large";
      return Inflate::TooLarge;
    }
    // Growing doubles the string: ask for what it would become first.
    if (out.size() + produced > out.capacity() && !reserve(std::max(2 * out.capacity(), out.size() + produced)))
      return Inflate::Busy;
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      first_member = false;
      // Looks for the gzip magic bytes of a further member. inflateReset keeps the input position
      // but forgets the header request, so it is made again.
      if (zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b) {
        inflateReset(&zs);
        head = gz_header{};
        inflateGetHeader(&zs, &head);
        continue;
      }
      return Inflate::Ok;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      // Input ended early.
      bool header_read = head.done == 1 || !first_member;
      why = header_read ? "unexpected EOF" : "EOF";
      return header_read ? Inflate::Broken : Inflate::BadHeader;
    }
    why = std::string("gzip: ") + (zs.msg ? zs.msg : "invalid data");
    bool header_read = head.done == 1 || !first_member;
    return header_read ? Inflate::Broken : Inflate::BadHeader;
  }
}

std::string deflate(std::string_view data, bool gzip, int level) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case, so one Z_FINISH call can complete the stream.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  ::deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace util::gzip
