/*
 * Builds Error values and compares them by identity. A fixed error gets a freshly allocated marker
 * that its copies share. Wrap and Detail keep the original error as the cause, which forms a chain
 * that Is walks.
 */
#include "base/error.h"

#include <cstring>

namespace tindrel {

Error Error::Fixed(std::string text) {
  Error e(std::move(text));
  // The new allocation, not its contents, is the identity, so two fixed errors with the same text
  // still differ.
  e.id_ = std::make_shared<const char>('\0');
  return e;
}

Error Error::FromErrno(int errnum) {
  return Error(std::strerror(errnum), std::error_code(errnum, std::generic_category()));
}

Error Error::FromCode(std::error_code code) { return Error(code.message(), code); }

bool Error::Is(const Error& fixed) const {
  if (!fixed.id_) {
    return false;
  }
  // Follows the chain of causes from this error down to the innermost one.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == fixed.id_) {
      return true;
    }
  }
  return false;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + ": " + cause.text_, cause.code_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Detail(const Error& fixed, std::string_view detail) {
  Error e(fixed.text_ + ": " + std::string(detail), fixed.code_);
  e.cause_ = std::make_shared<const Error>(fixed);
  return e;
}

}  // namespace tindrel
