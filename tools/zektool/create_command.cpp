// zektool create: a new unsigned archive from files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "zektool/archive_layout.hpp"
#include "zektool/arguments.hpp"
#include "zektool/commands.hpp"
#include "zektool/files.hpp"
#include "zektool/product_info.hpp"
#include "zektool/source_tree.hpp"
#include "zektool/xz_item.hpp"

namespace zektool {

// Collects the files first and refuses an empty set before any scratch file is made; the first
// positional word is the output path and every later word is a path to collect.
void create_command(const Invocation& invocation) {
  Arguments arguments(invocation.args, {"--channel", "--version", "-C"});
  // Demands at least two positional words, the output and at least one input, with no upper bound.
  const std::vector<std::string>& words =
      arguments.positional(2, std::numeric_limits<std::size_t>::max());
  HeaderBlock info =
      make_product_info_block(arguments.required("--channel"), arguments.required("--version"));
  // Paths are resolved under -C when given, otherwise under the current directory.
  std::vector<SourceFile> files = collect_source_files(arguments.optional("-C").value_or("."),
                                                       {words.begin() + 1, words.end()});
  if (files.empty()) throw Failure("no files to put into the archive");

  // Items are compressed into a scratch file first, because the header in front of them
  // needs their lengths.
  UniqueFile spool(std::tmpfile());
  if (!spool) throw Failure("cannot create a scratch file: " + system_error_text());
  ArchiveLayout layout;
  layout.blocks.push_back(std::move(info));
  // Running start of the next item in the scratch file; every item shares the one spool handle and
  // is found by its offset there.
  std::uint64_t offset = 0;
  for (const SourceFile& file : files) {
    std::uint64_t length = compress_file_to_item(file.path, spool.get());
    // Item lengths are stored as 32-bit values, so a larger result is refused rather than
    // truncated.
    if (length > std::numeric_limits<std::uint32_t>::max())
      throw Failure("item " + file.name + " exceeds 4 GiB");
    layout.items.push_back(
        {file.name, file.mode, spool.get(), offset, static_cast<std::uint32_t>(length)});
    offset += length;
  }
  // Pushes stdio's buffered bytes into the scratch file before write_archive_file is handed items
  // that point into it.
  if (std::fflush(spool.get()) != 0)
    throw Failure("cannot write the scratch file: " + system_error_text());
  write_archive_file(layout, words.front());
}

}  // namespace zektool
