// zektool info and list: what an archive holds, read through the archive library.
#include <cstdio>
#include <cstdlib>

#include "zektool/archive/existing_archive.hpp"
#include "zektool/commands/arguments.hpp"
#include "zektool/commands/commands.hpp"

namespace zektool {

void info_command(const Invocation& invocation) {
  Arguments arguments(invocation.args, {});
  ExistingArchive archive(arguments.positional(1, 1).front());
  ArchiveLayout layout = archive.layout();

  ZekProductInfo info;
  // A return value of 0 means both strings were filled in, and they are freed here with free.
  if (zek_read_product_info(archive.handle(), &info) == 0) {
    invocation.out << "channel: " << info.channel_id << '\n'
                   << "version: " << info.product_version << '\n';
    std::free(info.channel_id);
    std::free(info.product_version);
  } else {
    // Missing product information is printed, not thrown, so the counts below still appear.
    invocation.out << "product information: missing or unreadable\n";
  }
  invocation.out << "signatures: " << layout.signatures.size() << '\n'
                 << "items: " << layout.items.size() << '\n';
}

void list_command(const Invocation& invocation) {
  Arguments arguments(invocation.args, {});
  ExistingArchive archive(arguments.positional(1, 1).front());
  for (const ZekEntry* entry : archive.entries()) {
    char line[64];
    // The mode is masked to its permission bits and printed as four octal digits, for example
    // 0100755 as 0755, followed by the length right-aligned in ten columns.
    std::snprintf(line, sizeof line, "%04o %10u ", static_cast<unsigned>(entry->mode & 07777),
                  static_cast<unsigned>(entry->length));
    invocation.out << line << entry->name << '\n';
  }
}

}  // namespace zektool
