#pragma once
// A small command-line flag parser with the conventions operators know from
// Go programs: "-flag" or "--flag", the value after "=" or as the next
// argument, boolean flags alone or with "=true"/"=false", parsing stops at the
// first argument that is not a flag (or after "--").

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace tindrel::config {

// Returned by Parse after it printed the flag list for -h, -help or --help.
inline const Error kHelpRequested = Error::Fixed("flag: help requested");

class FlagSet {
 public:
  // out receives the complaints and the flag list.
  FlagSet(std::string name, std::function<void(std::string_view)> out);

  // Each flag writes through the pointer, which must outlive the set; its
  // current value is the default the flag list shows. A secret flag never
  // shows its value.
  void String(std::string name, std::string* value, std::string help, bool secret = false);
  void Int(std::string name, int64_t* value, std::string help);
  void Bool(std::string name, bool* value, std::string help);

  // Parses args and returns how many were consumed. On an unknown flag, a
  // missing or bad value it writes a one-line complaint and the flag list and
  // returns the complaint; on -h/-help/--help it writes the flag list and
  // returns kHelpRequested.
  Result<size_t> Parse(std::span<const std::string> args);

  // "Usage of <name>:" and one entry per flag in alphabetical order.
  std::string Usage() const;

 private:
  struct Flag {
    std::variant<std::string*, int64_t*, bool*> value;
    std::string help;
    std::string def;  // the default in text form
    bool secret = false;
  };
  // Writes the complaint and the flag list; returns the complaint.
  Error complain(std::string complaint) const;

  std::string name_;
  std::function<void(std::string_view)> out_;
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace tindrel::config
