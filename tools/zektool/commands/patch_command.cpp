// zektool patch OLD PATCH NEW: rebuilds NEW from OLD and a patch, checking first that OLD is
// the file the patch was made for.
#include <cstdint>
#include <string>
#include <vector>

#include "archive/patch.hpp"
#include "archive/update_status.hpp"
#include "zektool/commands/commands.hpp"
#include "zektool/util/files.hpp"
#include "zektool/util/whole_file.hpp"

namespace zektool {
namespace {

// Any code other than the three listed is reported as a failure to write NEW, with the current
// errno text.
std::string apply_failure(int code, const std::string& patch_path, const std::string& new_path) {
  switch (code) {
    case kStatusReadError: return "cannot read " + patch_path;
    case kStatusPatchNoMemory: return "out of memory for the blocks of " + patch_path;
    case kStatusCorruptPatch: return patch_path + " is corrupt";
    default: return "cannot write " + new_path + ": " + system_error_text();
  }
}

}  // namespace

void patch_command(const Invocation& invocation) {
  // Any other count is a UsageError with status 2.
  if (invocation.args.size() != 3) throw UsageError("expected OLD PATCH NEW");
  const std::string& old_path = invocation.args[0];
  const std::string& patch_path = invocation.args[1];
  const std::string& new_path = invocation.args[2];

  UniqueFile patch_file = open_file(patch_path, "rb");
  PatchHeader header;
  // The header is read first, so a file that is not a patch is rejected before OLD is loaded.
  switch (read_patch_header(patch_file.get(), &header)) {
    case kStatusOk: break;
    case kStatusCorruptPatch: throw Failure(patch_path + " is not a patch (wrong tag or size)");
    default: throw Failure("cannot read the header of " + patch_path);
  }

  // OLD is read whole into memory, capped at UINT32_MAX bytes.
  const std::vector<uint8_t> old_bytes = read_whole_file(old_path, UINT32_MAX);
  // The length is compared before the CRC-32. For example, a 100-byte OLD against a header
  // expecting 120 bytes fails here, and the message gives both numbers.
  if (old_bytes.size() != header.source_length)
    throw Failure(old_path + " has " + std::to_string(old_bytes.size()) +
                  " bytes, the patch expects " + std::to_string(header.source_length));
  if (patch_crc32(old_bytes.data(), old_bytes.size()) != header.source_crc32)
    throw Failure(old_path + " does not have the checksum the patch expects");

  // NEW is opened only after OLD matched, so a wrong OLD leaves nothing at new_path.
  OutputFile output(new_path);
  // apply_patch gets the same stream that the header was read from.
  const int result = apply_patch(header, patch_file.get(), old_bytes.data(), output.stream());
  if (result != kStatusOk) throw Failure(apply_failure(result, patch_path, new_path));
  // Reached only when apply_patch returned kStatusOk.
  output.commit();
}

}  // namespace zektool
