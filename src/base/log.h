#pragma once
// The process logger: one line per event on standard error,
//   2026/12/16 05:47:13 INFO message key=value key="quoted value"
// Minimum level INFO; debug events are never printed. Safe from any thread.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tindrel::log {

// One attribute: a key and its value rendered as text.
struct Attr {
  std::string_view key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.Text()) {}
  // A list prints as its elements separated by blanks inside brackets.
  Attr(std::string_view k, const std::vector<std::string>& v);
};

using Attrs = std::initializer_list<Attr>;

void Info(std::string_view msg, Attrs attrs = {});
void Warn(std::string_view msg, Attrs attrs = {});
void Error(std::string_view msg, Attrs attrs = {});
// Below the minimum level: never printed.
inline void Debug(std::string_view, Attrs = {}) {}

// The line for one event, without the time stamp and the line end.
std::string FormatLine(std::string_view level, std::string_view msg, Attrs attrs);

// Replaces the sink (standard error by default) for tests; an empty function restores it.
void SetOutputForTest(std::function<void(std::string_view line)> sink);

}  // namespace tindrel::log
