// Parses arbitrary text as an update manifest into an action list, with a scratch directory as
// the installation (nothing is prepared or executed, so no file is changed). The parse ends in
// 0 or a parse failure, and the list holds exactly as many actions as it counts.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/action.hpp"
#include "engine/manifest.hpp"
#include "engine/update_state.hpp"

namespace {

// The scratch installation: an empty directory, so "type complete" finds no precomplete list
// and a recursive removal inside it finds nothing.
bool point_state_at_scratch_directory() {
  char pattern[] = "/tmp/manifest-fuzzer-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  UpdateState& state = update_state();
  std::strcpy(state.install_dir, pattern);
  std::strcpy(state.working_dir, pattern);
  std::atexit([] { rmdir(update_state().install_dir); });
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = point_state_at_scratch_directory();
  if (!ready) __builtin_trap();
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  ActionList list;
  const int result = parse_manifest(text.data(), &list);
  if (result != 0 && result != 5 && result != 42) __builtin_trap();
  int count = 0;
  for (const Action* action = list.head; action != nullptr; action = action->next) ++count;
  if (count != list.count) __builtin_trap();
  return 0;
}
