/*
 * Looks up the first argument in a fixed table of commands, runs the matching one with the
 * remaining arguments and the output stream, and turns the outcome into an exit status. A missing
 * or unknown command, or a UsageError, gives 2 with the usage printed to the error stream. A
 * Failure, exhausted memory or any other std::exception gives 1 with a message naming the command.
 * Success is reported only after the output stream has been flushed and found still good.
 */
#include "zektool/dispatcher.hpp"

#include <exception>
#include <string_view>

#include "zektool/commands.hpp"

namespace zektool {
namespace {

// One line per command; adding a command is adding its row.
constexpr Command kCommands[] = {
    {"create", "create OUT --channel ID --version V [-C DIR] [--threads N] [--quiet] PATH...",
     create_command},
    {"make-update",
     "make-update --from OLD_DIR --to NEW_DIR --out UPDATE.zek --channel ID --version V "
     "[--complete] [--key KEY.pem]... [--threads N] [--quiet]",
     make_update_command},
    {"info", "info ARCHIVE", info_command},
    {"list", "list ARCHIVE", list_command},
    {"extract", "extract ARCHIVE DIR", extract_command},
    {"set-info", "set-info IN OUT --channel ID --version V", set_info_command},
    {"sign", "sign IN OUT --key KEY.pem [--key KEY.pem]...", sign_command},
    {"strip", "strip IN OUT", strip_command},
    {"export-signature", "export-signature ARCHIVE SIG.b64 [--index N]", export_signature_command},
    {"import-signature", "import-signature IN OUT --signature SIG.b64", import_signature_command},
    {"verify", "verify ARCHIVE --cert CERT.der [--cert CERT.der]...", verify_command},
    {"diff", "diff OLD NEW PATCH", diff_command},
    {"patch", "patch OLD PATCH NEW", patch_command},
};

// Prints the rows in table order, one indented line each.
void print_usage(std::ostream& err) {
  err << "usage:\n";
  for (const Command& command : kCommands) err << "  zektool " << command.usage << '\n';
}

// Exact, case-sensitive match by linear scan; nullptr when no row has that name.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "zektool: no command given\n";
    print_usage(err);
    return 2;
  }
  const Command* command = find_command(args.front());
  if (command == nullptr) {
    err << "zektool: unknown command: " << args.front() << '\n';
    print_usage(err);
    return 2;
  }
  // The command sees only the words after its name.
  Invocation invocation{{args.begin() + 1, args.end()}, out};
  try {
    command->run(invocation);
    // A write error on the output, even one that only shows when the buffer is flushed, turns
    // success into a Failure with exit status 1.
    out.flush();
    if (!out) throw Failure("cannot write the output");
    return 0;
  } catch (const UsageError& e) {
    err << "zektool: " << command->name << ": " << e.what() << '\n'
        << "usage: zektool " << command->usage << '\n';
    return 2;
  } catch (const Failure& e) {
    err << "zektool: " << command->name << ": " << e.what() << '\n';
    return 1;
  } catch (const std::bad_alloc&) {
    err << "zektool: " << command->name << ": out of memory\n";
    return 1;
  } catch (const std::exception& e) {
    err << "zektool: " << command->name << ": " << e.what() << '\n';
    return 1;
  }
}

}  // namespace zektool
