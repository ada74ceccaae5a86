// Failures are values: every fallible operation returns Result<T>; nothing throws across a layer.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tessra {

// A message and, when the failure wraps another one, that failure as its cause.
// The message already holds the whole text ("context: inner"), so printing an error
// never needs to walk the chain.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The one place where "context: inner" is built.
  static Error Wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// std::expected with Error, made [[nodiscard]] so that a failure cannot be dropped unseen.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Drops a result on purpose, where a failure has nowhere to go and changes nothing.
template <typename T>
void IgnoreError(const Result<T>&) {}

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
inline std::unexpected<Error> Wrap(std::string_view context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(context, std::move(cause)));
}

}  // namespace tessra

#define TESSRA_CAT_(a, b) a##b
#define TESSRA_CAT(a, b) TESSRA_CAT_(a, b)

// TRY(expr): returns the failure of a Result expression from the enclosing function.
#define TRY(expr)                                                            \
  do {                                                                       \
    auto&& tessra_try_ = (expr);                                             \
    if (!tessra_try_) return ::tessra::Fail(std::move(tessra_try_).error()); \
  } while (false)

// TRY_ASSIGN(decl, expr): declares `decl` from a successful Result, or returns its failure.
#define TRY_ASSIGN(decl, expr)                                            \
  auto TESSRA_CAT(tessra_try_, __LINE__) = (expr);                        \
  if (!TESSRA_CAT(tessra_try_, __LINE__))                                 \
    return ::tessra::Fail(std::move(TESSRA_CAT(tessra_try_, __LINE__)).error()); \
  decl = std::move(*TESSRA_CAT(tessra_try_, __LINE__))
