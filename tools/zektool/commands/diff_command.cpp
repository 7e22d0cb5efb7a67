// zektool diff OLD NEW PATCH: writes the patch that turns OLD into NEW.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/patch.hpp"
#include "zektool/commands/commands.hpp"
#include "zektool/diff/patch_generator.hpp"
#include "zektool/util/files.hpp"
#include "zektool/util/whole_file.hpp"

namespace zektool {

void diff_command(const Invocation& invocation) {
  // Any other count is a UsageError, which the dispatcher reports with the usage line and status
  // 2.
  if (invocation.args.size() != 3) throw UsageError("expected OLD NEW PATCH");
  const std::string& old_path = invocation.args[0];
  const std::string& new_path = invocation.args[1];
  // Both files are read whole into memory, each capped at kPatchInputLimit.
  const std::vector<uint8_t> old_bytes = read_whole_file(old_path, kPatchInputLimit);
  const std::vector<uint8_t> new_bytes = read_whole_file(new_path, kPatchInputLimit);

  const std::vector<PatchTriple> triples = plan_patch(old_bytes, new_bytes);
  // The check divides instead of multiplying, so triples.size() times kPatchTripleSize cannot
  // overflow before it is compared with the 32-bit limit.
  if (triples.size() > UINT32_MAX / kPatchTripleSize)
    throw Failure("the patch needs more control triples than the format can hold");

  OutputFile patch(invocation.args[2]);
  if (!write_patch(old_bytes, new_bytes, triples, patch.stream()))
    throw Failure("cannot write " + invocation.args[2] + ": " + system_error_text());
  // Reached only after write_patch succeeded.
  patch.commit();
}

}  // namespace zektool
