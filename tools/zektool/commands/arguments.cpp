/*
 * Splits a command's words in a single pass into positional words, option values and flags. The
 * accessors then enforce how often each may appear. Values are kept per option name in
 * command-line order. The transparent comparator lets lookups use string_view without building a
 * string.
 */
#include "zektool/commands/arguments.hpp"

#include <algorithm>
#include <cstddef>

#include "zektool/commands/command.hpp"

namespace zektool {

Arguments::Arguments(const std::vector<std::string>& words,
                     std::initializer_list<std::string_view> value_options,
                     std::initializer_list<std::string_view> flags) {
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-" and any word not starting with '-' are positional.
    if (options_ended || word.size() < 2 || word[0] != '-') {
      positional_.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    // Flags are matched first; a flag given twice is recorded once.
    if (std::find(flags.begin(), flags.end(), word) != flags.end()) {
      flags_.insert(word);
      continue;
    }
    if (std::find(value_options.begin(), value_options.end(), word) == value_options.end()) {
      throw UsageError("unknown option " + word);
    }
    if (i + 1 == words.size()) throw UsageError("option " + word + " needs a value");
    // The next word is taken as the value as it stands, even if it starts with '-': "--key
    // --complete" makes "--complete" the value.
    options_[word].push_back(words[++i]);
  }
}

const std::vector<std::string>& Arguments::positional(std::size_t min, std::size_t max) const {
  if (positional_.size() < min) throw UsageError("missing arguments");
  if (positional_.size() > max) throw UsageError("too many arguments");
  return positional_;
}

const std::string& Arguments::required(std::string_view option) const {
  auto found = options_.find(option);
  if (found == options_.end()) throw UsageError("option " + std::string(option) + " is required");
  if (found->second.size() > 1) {
    throw UsageError("option " + std::string(option) + " is given more than once");
  }
  // front() always has an element, because a name enters options_ only together with a value.
  return found->second.front();
}

std::optional<std::string> Arguments::optional(std::string_view option) const {
  if (options_.find(option) == options_.end()) return std::nullopt;
  // Delegating to required() applies the same check against repeated values.
  return required(option);
}

const std::vector<std::string>& Arguments::at_least_one(std::string_view option) const {
  auto found = options_.find(option);
  if (found == options_.end()) throw UsageError("option " + std::string(option) + " is required");
  return found->second;
}

std::vector<std::string> Arguments::any(std::string_view option) const {
  auto found = options_.find(option);
  // A copy is returned, since there may be no stored vector to refer to.
  return found == options_.end() ? std::vector<std::string>{} : found->second;
}

bool Arguments::flag(std::string_view flag) const { return flags_.find(flag) != flags_.end(); }

}  // namespace zektool
