// zektool make-update: the update archive that turns one installation tree into another.
//
// Every file of the new tree is compared with the file of the same name in the old tree on the
// item pipeline's threads: an unchanged file makes nothing; a changed one is stored whole and,
// when its mode stayed the same, also as a patch from the old file (zektool's own diff), and
// whichever stored stream is smaller goes into the archive; a new file is stored whole. The
// manifest then lists, in this order: the type line (complete updates), the removals of old
// files, the adds and patches in name order, and the removals of old directories, deepest
// first.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zektool/archive/archive_layout.hpp"
#include "zektool/archive/archive_signing.hpp"
#include "zektool/archive/compression_level.hpp"
#include "zektool/archive/item_pipeline.hpp"
#include "zektool/archive/product_info.hpp"
#include "zektool/commands/arguments.hpp"
#include "zektool/commands/commands.hpp"
#include "zektool/diff/patch_generator.hpp"
#include "zektool/update/update_manifest.hpp"
#include "zektool/update/update_plan.hpp"
#include "zektool/util/files.hpp"
#include "zektool/util/whole_file.hpp"

namespace zektool {
namespace {

enum class Change { kNone, kAdd, kPatch };

struct FileOutcome {
  Change change = Change::kNone;
  StoredBytes stored;
};

// The patch from `old_bytes` to `new_bytes`, compressed into `spool`.
StoredBytes compress_patch(const std::vector<std::uint8_t>& old_bytes,
                           const std::vector<std::uint8_t>& new_bytes, const std::string& name,
                           ItemSpool& spool) {
  const std::vector<PatchTriple> triples = plan_patch(old_bytes, new_bytes);
  UniqueFile patch(std::tmpfile());
  if (!patch) throw Failure("cannot create a scratch file: " + system_error_text());
  if (!write_patch(old_bytes, new_bytes, triples, patch.get()) || std::fflush(patch.get()) != 0)
    throw Failure("cannot write the patch for " + name + ": " + system_error_text());
  return spool.compress_stream(patch.get(), "the patch for " + name);
}

FileOutcome encode_file(const FileUpdate& update, ItemSpool& spool) {
  const SourceFile& file = *update.file;
  // Files too large to diff are stored whole, changed or not.
  if (update.old == nullptr || update.old->size >= kPatchInputLimit ||
      file.size >= kPatchInputLimit) {
    return {Change::kAdd, spool.compress_file(file.path)};
  }
  const std::vector<std::uint8_t> old_bytes = read_whole_file(update.old->path, kPatchInputLimit);
  const std::vector<std::uint8_t> new_bytes = read_whole_file(file.path, kPatchInputLimit);
  const bool same_mode = update.old->mode == file.mode;
  if (old_bytes == new_bytes && same_mode) return {};
  // A patched file keeps the mode of the file it replaces, so a new mode needs an add.
  const StoredBytes whole = spool.compress_file(file.path);
  if (!same_mode || old_bytes == new_bytes) return {Change::kAdd, whole};
  const StoredBytes patch = compress_patch(old_bytes, new_bytes, file.name, spool);
  if (patch.length < whole.length) return {Change::kPatch, patch};
  return {Change::kAdd, whole};
}

// Compresses a text made here (the manifest, the precomplete list) into `spool`.
StoredBytes compress_text(const std::string& text, const std::string& name, ItemSpool& spool) {
  UniqueFile in(fmemopen(const_cast<char*>(text.data()), text.size(), "rb"));
  if (!in) throw Failure("cannot read back the " + name + ": " + system_error_text());
  return spool.compress_stream(in.get(), "the " + name);
}

// The manifest, the precomplete list (complete updates) and the file items, in their order.
struct UpdateContents {
  std::string manifest;
  std::string precomplete;
  std::vector<Item> file_items;
  std::size_t added = 0;
  std::size_t patched = 0;
};

// Every file of the plan compressed (and diffed) on the pipeline's threads.
std::vector<FileOutcome> encode_files(const UpdatePlan& plan, ItemPipeline& pipeline, bool quiet) {
  std::vector<std::uint64_t> sizes;
  for (const FileUpdate& update : plan.files) sizes.push_back(update.file->size);
  std::vector<FileOutcome> outcomes(plan.files.size());
  ProgressLine progress(quiet, plan.files.size(),
                        std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}));
  pipeline.run(
      sizes,
      [&](std::size_t i, ItemSpool& spool) { outcomes[i] = encode_file(plan.files[i], spool); },
      progress);
  return outcomes;
}

// What the next complete update removes from the installation that this one makes.
std::string precomplete_for(const UpdatePlan& plan, const TreeListing& new_tree) {
  std::vector<std::string> installed{std::string(kPrecompleteItem)};
  for (const FileUpdate& update : plan.files) installed.push_back(update.file->name);
  std::sort(installed.begin(), installed.end());
  return precomplete_text(installed, new_tree.directories);
}

UpdateContents assemble(const UpdatePlan& plan, const std::vector<FileOutcome>& outcomes,
                        const TreeListing& new_tree, bool complete) {
  UpdateContents contents;
  std::string& manifest = contents.manifest;
  if (complete) manifest += manifest_line(manifest_format::kTypeToken, {manifest_format::kCompleteType});
  for (const std::string& file : plan.removed_files) manifest += manifest_line(manifest_format::kRemoveToken, {file});
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const SourceFile& file = *plan.files[i].file;
    const FileOutcome& outcome = outcomes[i];
    if (outcome.change == Change::kAdd) {
      manifest += manifest_line(manifest_format::kAddToken, {file.name});
      contents.file_items.push_back(make_item(file.name, file.mode, outcome.stored));
      ++contents.added;
    } else if (outcome.change == Change::kPatch) {
      const std::string item = patch_item_name(file.name);
      manifest += manifest_line(manifest_format::kPatchToken, {item, file.name});
      contents.file_items.push_back(make_item(item, file.mode, outcome.stored));
      ++contents.patched;
    }
  }
  if (complete) {
    contents.precomplete = precomplete_for(plan, new_tree);
    manifest += manifest_line(manifest_format::kAddToken, {kPrecompleteItem});
    ++contents.added;
  }
  for (const std::string& directory : plan.removed_directories)
    manifest += manifest_line(manifest_format::kRmdirToken, {directory + manifest_format::kDirectorySuffix});
  return contents;
}

}  // namespace

void make_update_command(const Invocation& invocation) {
  Arguments arguments(invocation.args,
                      {"--from", "--to", "--out", "--channel", "--version", "--key", "--level",
                       "--threads"},
                      {"--complete", "--quiet"});
  arguments.positional(0, 0);
  const std::string& out_path = arguments.required("--out");
  const bool complete = arguments.flag("--complete");
  HeaderBlock info =
      make_product_info_block(arguments.required("--channel"), arguments.required("--version"));
  const CompressionLevel level = parse_compression_level(arguments.optional("--level"));
  ItemPipeline pipeline(parse_thread_count(arguments.optional("--threads")), level);
  const std::vector<std::string> keys = arguments.any("--key");
  std::optional<LayoutSigner> signer;
  if (!keys.empty()) signer.emplace(keys);

  const TreeListing old_tree = scan_tree(arguments.required("--from"));
  const TreeListing new_tree = scan_tree(arguments.required("--to"));
  const UpdatePlan plan = plan_update(old_tree, new_tree, complete);

  const std::vector<FileOutcome> outcomes = encode_files(plan, pipeline, arguments.flag("--quiet"));
  const UpdateContents contents = assemble(plan, outcomes, new_tree, complete);
  if (contents.manifest.empty())
    throw Failure("the two trees hold the same files: nothing to update");

  ArchiveLayout layout;
  layout.blocks.push_back(std::move(info));
  // The update's own items come first, compressed here on the calling thread.
  ItemSpool spool(level);
  layout.items.push_back(make_item(std::string(kManifestItem), 0644,
                                   compress_text(contents.manifest, "manifest", spool)));
  if (complete) {
    layout.items.push_back(
        make_item(std::string(kPrecompleteItem), 0644,
                  compress_text(contents.precomplete, "precomplete list", spool)));
  }
  spool.flush();
  layout.items.insert(layout.items.end(), contents.file_items.begin(), contents.file_items.end());
  if (signer) signer->sign(layout);
  write_archive_file(layout, out_path);
  invocation.out << "added " << contents.added << ", patched " << contents.patched << ", removed "
                 << plan.removed_files.size() << ", directories removed "
                 << plan.removed_directories.size() << "\n";
}

}  // namespace zektool
