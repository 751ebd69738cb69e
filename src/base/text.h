#pragma once
// Small text helpers the standard library lacks: quoting as %q does, list
// printing as %v does, trimming and splitting.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tindrel {

// Double-quoted with backslash escapes (\" \\ \n \t \xNN ...); valid UTF-8 is kept.
std::string Quote(std::string_view s);
// "[a b c]": the elements separated by blanks inside brackets.
std::string ListText(const std::vector<std::string>& items);
// The elements joined with sep.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// Removes leading and trailing white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// Splits at every occurrence of sep; an empty input gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

std::string ToLower(std::string_view s);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// A whole decimal integer with optional sign; nullopt on any other input or overflow.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace tindrel
