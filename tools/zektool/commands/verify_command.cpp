// zektool verify: the updater's signature check, with the certificates named on the command
// line in place of the embedded ones. Like the updater, each certificate is tried on its own,
// in order, and the archive is valid when one of them verifies it; the archive library prints
// its "ERROR: " lines for each attempt that fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/signature.hpp"
#include "zektool/archive/existing_archive.hpp"
#include "zektool/commands/arguments.hpp"
#include "zektool/commands/commands.hpp"
#include "zektool/util/files.hpp"

namespace zektool {

void verify_command(const Invocation& invocation) {
  Arguments arguments(invocation.args, {"--cert"});
  const std::string& archive_path = arguments.positional(1, 1).front();
  const std::vector<std::string>& certificate_paths = arguments.at_least_one("--cert");
  std::vector<std::string> certificates;
  for (const std::string& path : certificate_paths)
    certificates.push_back(read_small_file(path, 65536));

  UniqueZekArchive archive = open_zek_archive(archive_path);
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    const auto* der = reinterpret_cast<const unsigned char*>(certificates[i].data());
    const auto length = static_cast<std::uint32_t>(certificates[i].size());
    if (zek_verify_with_certificates(archive.get(), &der, &length, 1) == kZekVerified) {
      invocation.out << "signature verified with " << certificate_paths[i] << '\n';
      return;
    }
  }
  throw Failure("the signature of " + archive_path + " does not verify with any given certificate");
}

}  // namespace zektool
