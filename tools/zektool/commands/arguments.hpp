// Command-line parsing for zektool's commands: positional words, options that take a value
// ("--key FILE", repeatable where the command allows it) and flags that take none
// ("--complete"). "--" ends the options, so that a positional word may begin with "-". Every
// fault is a UsageError.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zektool {

class Arguments {
 public:
  // Splits `words` into positional words, the options named in `value_options` (each followed
  // by its value) and the flags named in `flags`. An option in neither list, or one without a
  // value, is a usage error.
  Arguments(const std::vector<std::string>& words,
            std::initializer_list<std::string_view> value_options,
            std::initializer_list<std::string_view> flags = {});

  // The positional words; a count outside [min, max] is a usage error.
  const std::vector<std::string>& positional(std::size_t min, std::size_t max) const;

  // The value of an option that must be given exactly once.
  const std::string& required(std::string_view option) const;
  // The value of an option that may be given at most once.
  std::optional<std::string> optional(std::string_view option) const;
  // Every value of a repeatable option, in command-line order; none given is a usage error.
  const std::vector<std::string>& at_least_one(std::string_view option) const;
  // Every value of a repeatable option, in command-line order; possibly none.
  std::vector<std::string> any(std::string_view option) const;
  // True when flag `flag` was given (once or more).
  bool flag(std::string_view flag) const;

 private:
  std::vector<std::string> positional_;
  std::map<std::string, std::vector<std::string>, std::less<>> options_;
  std::set<std::string, std::less<>> flags_;
};

}  // namespace zektool
