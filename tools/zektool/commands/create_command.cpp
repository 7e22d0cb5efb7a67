// zektool create: a new unsigned archive from files.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "zektool/archive/archive_layout.hpp"
#include "zektool/archive/compression_level.hpp"
#include "zektool/archive/item_pipeline.hpp"
#include "zektool/archive/product_info.hpp"
#include "zektool/commands/arguments.hpp"
#include "zektool/commands/commands.hpp"
#include "zektool/util/source_tree.hpp"

namespace zektool {

void create_command(const Invocation& invocation) {
  // The first list names the options that take a value and the second the flags without one.
  Arguments arguments(invocation.args, {"--channel", "--version", "-C", "--level", "--threads"},
                      {"--quiet"});
  // At least two words: the first is OUT, and every later one is a PATH given to
  // collect_source_files.
  const std::vector<std::string>& words =
      arguments.positional(2, std::numeric_limits<std::size_t>::max());
  HeaderBlock info =
      make_product_info_block(arguments.required("--channel"), arguments.required("--version"));
  ItemPipeline pipeline(parse_thread_count(arguments.optional("--threads")),
                        parse_compression_level(arguments.optional("--level")));
  // Without -C, the PATH words are taken relative to the current directory.
  std::vector<SourceFile> files = collect_source_files(arguments.optional("-C").value_or("."),
                                                       {words.begin() + 1, words.end()});
  // Reported as a Failure, so the exit status is 1.
  if (files.empty()) throw Failure("no files to put into the archive");

  // Items are compressed into scratch files first, because the header in front of them needs
  // their lengths.
  std::vector<std::uint64_t> sizes;
  for (const SourceFile& file : files) sizes.push_back(file.size);
  // Sized before the run so that each task writes only its own slot, stored[i], by index and
  // nothing is resized while tasks fill it.
  std::vector<StoredBytes> stored(files.size());
  // The progress totals are the file count and the summed sizes; for example, files of 10 and 30
  // bytes give a byte total of 40.
  ProgressLine progress(arguments.flag("--quiet"), files.size(),
                        std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}));
  pipeline.run(
      sizes,
      [&](std::size_t i, ItemSpool& spool) { stored[i] = spool.compress_file(files[i].path); },
      progress);

  ArchiveLayout layout;
  // The product information block is the only header block of a created archive.
  layout.blocks.push_back(std::move(info));
  // Items keep the order of collect_source_files, and stored[i] belongs to files[i].
  for (std::size_t i = 0; i < files.size(); ++i) {
    layout.items.push_back(make_item(files[i].name, files[i].mode, stored[i]));
  }
  write_archive_file(layout, words.front());
}

}  // namespace zektool
