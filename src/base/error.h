#pragma once
// Error values. An Error carries its message, optionally the fixed error it
// stems from (compared by identity with Is) and optionally an OS/library error
// code. Wrapping adds a lower-case context prefix and keeps both.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace tindrel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

  // A fixed error: a value with its own identity that callers test with Is().
  // Define one per component header: `inline const Error kTooLarge = Error::Fixed("...");`
  static Error Fixed(std::string text);

  // An error for an OS error number: the text is strerror's, the code is kept.
  static Error FromErrno(int errnum);
  static Error FromCode(std::error_code code);

  const std::string& Text() const { return text_; }
  const std::error_code& Code() const { return code_; }

  // True when this error is `fixed`, or was made from it by Wrap/Detail.
  bool Is(const Error& fixed) const;
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return cause_.get(); }

 private:
  friend Error Wrap(std::string_view prefix, const Error& cause);
  friend Error Detail(const Error& fixed, std::string_view detail);
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const char> id_;  // identity of a fixed error
  std::shared_ptr<const Error> cause_;
};

// "prefix: cause". Identity and error code of the cause survive.
Error Wrap(std::string_view prefix, const Error& cause);
// "fixed: detail", still Is(fixed).
Error Detail(const Error& fixed, std::string_view detail);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace tindrel
