// The texts that make-update writes: the update manifest and, for a complete update, the
// precomplete list. A line is a token followed by its quoted paths, separated by single
// spaces; directories end in "/". Paths reach here already checked (update_plan.hpp).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "zektool/update/update_plan.hpp"

namespace zektool {

// `token "ARG" "ARG"...` and a line feed.
std::string manifest_line(std::string_view token, std::initializer_list<std::string_view> args);

// What the next complete update removes from the installation that `files` and `directories`
// (paths of the new tree, directories without their "/") make: a remove line for every file in
// the given order, then an rmdir line for every directory, deepest first.
std::string precomplete_text(const std::vector<std::string>& files,
                             const std::vector<std::string>& directories);

}  // namespace zektool
