// Applying a binary patch in a test the way the updater does: the header read from a real file,
// then apply_patch writing into another real file, whose bytes come back whatever the outcome.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "archive/patch.hpp"

namespace zek_test {

struct PatchApplication {
  int header_status = -1;       // what read_patch_header returned
  int apply_status = -1;        // what apply_patch returned; -1 when the header was refused
  PatchHeader header{};         // as read, when header_status is 0
  std::vector<uint8_t> output;  // what apply_patch wrote, also on failure
};

// Applies the patch that `patch` holds from its current position to `source`.
inline PatchApplication apply_patch_file(FILE* patch, const std::vector<uint8_t>& source) {
  PatchApplication applied;
  applied.header_status = read_patch_header(patch, &applied.header);
  FILE* output = std::tmpfile();
  if (applied.header_status == 0) {
    applied.apply_status = apply_patch(applied.header, patch, source.data(), output);
  }
  std::fflush(output);
  std::rewind(output);
  for (int c; (c = std::fgetc(output)) != EOF;) applied.output.push_back(static_cast<uint8_t>(c));
  std::fclose(output);
  return applied;
}

}  // namespace zek_test
