/*
 * Implements a command-line flag set in the style of Go programs. String, Int and Bool each store
 * a typed pointer, the help text and the pointer's current value as default text, keyed by name in
 * a sorted map. Parse walks the arguments in order, writes values through those pointers and stops
 * at the first non-flag or after "--". Every failure goes through complain, which passes the
 * message and Usage to the output callback when one is set. Registering a name again replaces the
 * earlier flag.
 */
#include "config/flagset.h"

#include <utility>

#include "base/text.h"

namespace tindrel::config {
namespace {

// Only the twelve spellings below are accepted; anything else, such as "yes" or "on", gives
// nullopt, and Parse reports that as a parse error.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name, std::function<void(std::string_view)> out)
    : name_(std::move(name)), out_(std::move(out)) {}

void FlagSet::String(std::string name, std::string* value, std::string help, bool secret) {
  // The default text is captured here, so a later change to *value does not change what Usage
  // shows.
  flags_[std::move(name)] = Flag{value, std::move(help), *value, secret};
}

void FlagSet::Int(std::string name, int64_t* value, std::string help) {
  flags_[std::move(name)] = Flag{value, std::move(help), std::to_string(*value), false};
}

void FlagSet::Bool(std::string name, bool* value, std::string help) {
  flags_[std::move(name)] = Flag{value, std::move(help), *value ? "true" : "false", false};
}

Error FlagSet::complain(std::string complaint) const {
  if (out_) {
    out_(complaint + "\n" + Usage());
  }
  return Error(std::move(complaint));
}

Result<size_t> FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    // A lone "-" and any argument not starting with '-' end parsing without being consumed.
    if (s.size() < 2 || s[0] != '-') {
      break;  // the first non-flag argument ends the flags
    }
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;  // "--" ends the flags and is consumed
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(complain("bad flag syntax: " + std::string(s)));
    }
    ++i;
    std::optional<std::string_view> value;
    // The search starts at 1 because name[0] is already known not to be '='. "-n=5" splits into
    // name "n" and value "5"; "-n=" gives an empty value.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        if (out_) {
          out_(Usage());
        }
        return Fail(kHelpRequested);
      }
      return Fail(complain("flag provided but not defined: -" + std::string(name)));
    }
    Flag& flag = it->second;
    if (bool** b = std::get_if<bool*>(&flag.value)) {
      // A bare boolean flag means true and never takes the next argument, so "-v false" sets v and
      // leaves "false" as the first positional argument.
      std::optional<bool> v = value ? parseBool(*value) : std::optional<bool>(true);
      if (!v) {
        return Fail(complain("invalid boolean value " + Quote(*value) + " for -" +
                             std::string(name) + ": parse error"));
      }
      **b = *v;
      continue;
    }
    if (!value) {
      if (i == args.size()) {
        return Fail(complain("flag needs an argument: -" + std::string(name)));
      }
      value = args[i++];
    }
    if (int64_t** n = std::get_if<int64_t*>(&flag.value)) {
      std::optional<int64_t> v = ParseInt(*value);
      if (!v) {
        return Fail(complain("invalid value " + Quote(*value) + " for flag -" + std::string(name) +
                             ": parse error"));
      }
      **n = *v;
    } else {
      *std::get<std::string*>(flag.value) = std::string(*value);
    }
  }
  // i counts every consumed argument, including a closing "--", so args[i] is the first positional
  // one.
  return i;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    bool zero = false;
    if (std::holds_alternative<std::string*>(flag.value)) {
      entry += " string";
      zero = flag.def.empty();
    } else if (std::holds_alternative<int64_t*>(flag.value)) {
      entry += " int";
      zero = flag.def == "0";
    } else {
      zero = flag.def == "false";
    }
    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.help) {
      entry += c;
      if (c == '\n') {
        entry += "    \t";
      }
    }
    if (!zero && !flag.secret) {
      bool isString = std::holds_alternative<std::string*>(flag.value);
      entry += " (default " + (isString ? Quote(flag.def) : flag.def) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace tindrel::config
