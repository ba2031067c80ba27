#include "util/slug.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace util {

namespace {

constexpr std::string_view kSlugAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890";
constexpr std::string_view kCodeAlphabet = "0123456789";

void secure_bytes(unsigned char* buf, int n) {
  if (RAND_bytes(buf, n) != 1) {
    // A slug or code from a failed source would be guessable; there is no
    // error result to report it, so stop rather than hand one out.
    std::fprintf(stderr, "secure random source failed: %lu\n", ERR_get_error());
    std::abort();
  }
}

}  // namespace

std::string RandomString(std::string_view alphabet, size_t n) {
  const size_t k = alphabet.size();
  if (k == 0 || k > 256) std::abort();
  // Rejection sampling: accept only bytes below the largest multiple of k.
  const unsigned limit = 256 - (256 % k);
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    secure_bytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % k]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string MakeSlug() { return RandomString(kSlugAlphabet, 22); }

std::string MakeCode() { return RandomString(kCodeAlphabet, 5); }

}  // namespace util
