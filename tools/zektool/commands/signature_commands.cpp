// zektool sign, export-signature and import-signature.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zektool/archive/archive_signing.hpp"
#include "zektool/archive/existing_archive.hpp"
#include "zektool/commands/arguments.hpp"
#include "zektool/commands/commands.hpp"
#include "zektool/util/base64.hpp"
#include "zektool/util/files.hpp"

namespace zektool {
namespace {

// Without --index the result is 0. Only a single digit from 0 to 7 is accepted, so "8", "07" and
// "" are all UsageErrors.
std::size_t parse_signature_index(const std::optional<std::string>& text) {
  if (!text) return 0;
  if (text->empty() || text->size() > 1 || (*text)[0] < '0' || (*text)[0] > '7') {
    throw UsageError("--index must be a number from 0 to 7");
  }
  return static_cast<std::size_t>((*text)[0] - '0');
}

}  // namespace

void sign_command(const Invocation& invocation) {
  Arguments arguments(invocation.args, {"--key"});
  const std::vector<std::string>& words = arguments.positional(2, 2);
  // One or more --key options are required, and they are passed on in command-line order.
  LayoutSigner signer(arguments.at_least_one("--key"));
  ExistingArchive archive(words[0]);
  ArchiveLayout layout = archive.layout();
  signer.sign(layout);
  write_archive_file(layout, words[1]);
}

void export_signature_command(const Invocation& invocation) {
  Arguments arguments(invocation.args, {"--index"});
  const std::vector<std::string>& words = arguments.positional(2, 2);
  std::size_t index = parse_signature_index(arguments.optional("--index"));
  ExistingArchive archive(words[0]);
  ArchiveLayout layout = archive.layout();
  // The index is checked against this archive's count. For example, --index 2 on an archive with
  // two signatures fails and reports "(it has 2)".
  if (index >= layout.signatures.size()) {
    throw Failure(words[0] + " has no signature " + std::to_string(index) + " (it has " +
                  std::to_string(layout.signatures.size()) + ")");
  }
  // The signature's bytes become one base64 line ending in a newline.
  std::string text = base64_encode(layout.signatures[index].bytes) + "\n";
  OutputFile output(words[1]);
  // A short write is a Failure, so commit is reached only after every byte was written.
  if (std::fwrite(text.data(), 1, text.size(), output.stream()) != text.size()) {
    throw Failure("cannot write " + words[1] + ": " + system_error_text());
  }
  output.commit();
}

void import_signature_command(const Invocation& invocation) {
  Arguments arguments(invocation.args, {"--signature"});
  const std::vector<std::string>& words = arguments.positional(2, 2);
  const std::string& signature_path = arguments.required("--signature");
  std::optional<std::vector<std::uint8_t>> signature =
      base64_decode(read_small_file(signature_path, 8192));
  // Text that decodes to zero bytes is rejected like text that does not decode.
  if (!signature || signature->empty())
    throw Failure(signature_path + " does not hold a base64 signature");
  // Checked before the archive is opened, against kZekMaxSignatureLength.
  if (signature->size() > kZekMaxSignatureLength)
    throw Failure("the signature in " + signature_path + " is longer than 2048 bytes");

  ExistingArchive archive(words[0]);
  ArchiveLayout layout = archive.layout();
  // When the count is already at kZekMaxSignatures, nothing is appended and the command fails.
  if (layout.signatures.size() == kZekMaxSignatures)
    throw Failure(words[0] + " already has 8 signatures");
  // The existing signatures are kept, and the new one goes last, tagged
  // kZekSignatureAlgorithmRsaSha384, so its index equals the old count.
  layout.signatures.push_back({kZekSignatureAlgorithmRsaSha384, std::move(*signature)});
  write_archive_file(layout, words[1]);
}

}  // namespace zektool
