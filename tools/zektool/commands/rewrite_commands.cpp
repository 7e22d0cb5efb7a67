// zektool set-info and strip: an archive rewritten with a changed header; the items' stored
// bytes are copied unchanged.
#include <string>
#include <utility>
#include <vector>

#include "zektool/archive/existing_archive.hpp"
#include "zektool/archive/product_info.hpp"
#include "zektool/commands/arguments.hpp"
#include "zektool/commands/commands.hpp"

namespace zektool {

void set_info_command(const Invocation& invocation) {
  Arguments arguments(invocation.args, {"--channel", "--version"});
  const std::vector<std::string>& words = arguments.positional(2, 2);
  HeaderBlock info =
      make_product_info_block(arguments.required("--channel"), arguments.required("--version"));
  ExistingArchive archive(words[0]);
  ArchiveLayout layout = archive.layout();
  layout.blocks = with_product_info(std::move(layout.blocks), std::move(info));
  // The signatures cover the product information, so they would no longer verify.
  if (!layout.signatures.empty()) {
    layout.signatures.clear();
    invocation.out << "signatures removed: sign " << words[1] << " again\n";
  }
  write_archive_file(layout, words[1]);
}

void strip_command(const Invocation& invocation) {
  Arguments arguments(invocation.args, {});
  const std::vector<std::string>& words = arguments.positional(2, 2);
  ExistingArchive archive(words[0]);
  ArchiveLayout layout = archive.layout();
  layout.signatures.clear();
  write_archive_file(layout, words[1]);
}

}  // namespace zektool
