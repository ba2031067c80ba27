// Failures as values: Error and Result<T>.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace util {

// Identity of a sentinel error; errors of one kind compare equal by address.
struct ErrorKind {
  // An Error copies this text as its message but keeps only the address of the kind, so a kind
  // must outlive the errors made from it.
  const char* text;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string msg) : failed_(true), msg_(std::move(msg)) {}
  Error(const ErrorKind& kind) : failed_(true), msg_(kind.text), kind_(&kind) {}  // NOLINT
  Error(const ErrorKind& kind, std::string msg) : failed_(true), msg_(std::move(msg)), kind_(&kind) {}

  bool ok() const { return !failed_; }
  const std::string& message() const { return msg_; }
  // Compares addresses, not texts: two kinds with the same text differ, and an Error made from a
  // message alone has no kind and matches none.
  bool is(const ErrorKind& k) const { return kind_ == &k; }
  const ErrorKind* kind() const { return kind_; }

  // A machine-readable code (the SQLSTATE for database errors); empty when none.
  const std::string& code() const { return code_; }
  Error& with_code(std::string c) {
    code_ = std::move(c);
    return *this;
  }

  // "prefix: message", keeping kind and code.
  Error wrap(std::string_view prefix) const {
    // Works on a copy, so the original stays as it was: "timeout" wrapped with "connect" reads
    // "connect: timeout".
    Error e = *this;
    e.msg_ = std::string(prefix) + ": " + msg_;
    return e;
  }

 private:
  bool failed_ = false;
  std::string msg_;
  const ErrorKind* kind_ = nullptr;
  std::string code_;
};

template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}  // NOLINT
  Result(Error e) : v_(std::move(e)) { assert(!std::get<Error>(v_).ok()); }  // NOLINT
  Result(const ErrorKind& k) : v_(Error(k)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Check ok() first: on a failed Result std::get throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const {
    static const Error none;
    // A success hands out the shared empty Error, so the reference is valid in both cases; a
    // failure's reference lives only as long as this Result.
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace util

template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const util::Error& e, Ctx& ctx) const {
    // Prints the message alone; kind and code are left out.
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
