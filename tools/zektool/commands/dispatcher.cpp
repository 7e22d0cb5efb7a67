/*
 * Looks up the first command-line word in the command table and runs the matching command, turning
 * what it throws into an exit status. run handles the standalone forms first: help goes to help,
 * and --help, -h and --version go to inform. Any other word must name a row of kCommands. That
 * command gets the remaining words and the out stream through an Invocation. After it returns, out
 * is flushed, and a failed write makes the command fail; usage errors give status 2 with that
 * command's usage line, and every other caught exception gives status 1.
 */
#include "zektool/commands/dispatcher.hpp"

#include <exception>
#include <string_view>

#include "zektool/commands/commands.hpp"

namespace zektool {
namespace {

// One row per command; adding a command is adding its row.
constexpr Command kCommands[] = {
    {"create",
     "create OUT --channel ID --version V [-C DIR] [--level N] [--threads N] [--quiet] PATH...",
     "makes an unsigned archive of the files named by PATH", create_command},
    {"make-update",
     "make-update --from OLD_DIR --to NEW_DIR --out UPDATE.zek --channel ID --version V "
     "[--complete] [--key KEY.pem]... [--level N] [--threads N] [--quiet]",
     "makes the update archive that turns the tree OLD_DIR into NEW_DIR", make_update_command},
    {"info", "info ARCHIVE", "prints the channel, version, signature count and item count",
     info_command},
    {"list", "list ARCHIVE", "prints the mode, stored size and name of every item", list_command},
    {"extract", "extract ARCHIVE DIR", "writes every item below DIR", extract_command},
    {"set-info", "set-info IN OUT --channel ID --version V",
     "replaces the product information and drops the signatures", set_info_command},
    {"sign", "sign IN OUT --key KEY.pem [--key KEY.pem]...",
     "replaces the signatures with one per key, in the given order", sign_command},
    {"strip", "strip IN OUT", "removes every signature", strip_command},
    {"export-signature", "export-signature ARCHIVE SIG.b64 [--index N]",
     "writes signature N (default 0) as one line of base64", export_signature_command},
    {"import-signature", "import-signature IN OUT --signature SIG.b64",
     "appends the base64 signature in SIG.b64", import_signature_command},
    {"verify", "verify ARCHIVE --cert CERT.der [--cert CERT.der]...",
     "checks the signature as the updater does, against the given certificates", verify_command},
    {"diff", "diff OLD NEW PATCH", "writes the binary patch that turns OLD into NEW", diff_command},
    {"patch", "patch OLD PATCH NEW", "rebuilds NEW from OLD and PATCH", patch_command},
};

// Prints each row's usage line in table order, then the forms that take no command.
void print_usage(std::ostream& stream) {
  stream << "usage:\n";
  for (const Command& command : kCommands) stream << "  zektool " << command.usage << '\n';
  stream << "  zektool help [COMMAND]\n"
            "  zektool --help | -h\n"
            "  zektool --version\n";
}

// Linear search for an exact name match; returns nullptr when no row matches.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Flushes what went to `out`; status 0, or 1 after a message when it could not be written.
int flushed(std::ostream& out, std::ostream& err) {
  out.flush();
  if (out) return 0;
  err << "zektool: cannot write the output\n";
  return 1;
}

// `zektool help [COMMAND]`: the whole usage, or one command's usage line and summary.
int help(std::span<const std::string> topics, std::ostream& out, std::ostream& err) {
  if (topics.empty()) {
    print_usage(out);
    return flushed(out, err);
  }
  // Two or more topics are treated like an unknown name, so the same error path prints the reason.
  const Command* command = topics.size() == 1 ? find_command(topics.front()) : nullptr;
  if (command == nullptr) {
    err << "zektool: help: "
        << (topics.size() == 1 ? "unknown command: " + topics.front() : "more than one command")
        << '\n';
    print_usage(err);
    return 2;
  }
  out << "usage: zektool " << command->usage << '\n' << command->summary << '\n';
  return flushed(out, err);
}

// `zektool --help`, `-h` and `--version`, which stand alone.
int inform(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // args still holds the flag itself at the front, so any second word is an error.
  if (args.size() > 1) {
    err << "zektool: " << args.front() << " takes no arguments\n";
    print_usage(err);
    return 2;
  }
  // --help and -h both end here in the else branch and print the usage on out, not on err.
  if (args.front() == "--version") {
    out << "zektool " << ZEKTOOL_VERSION << '\n';
  } else {
    print_usage(out);
  }
  return flushed(out, err);
}

}  // namespace

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // An empty command line is a usage error with status 2.
  if (args.empty()) {
    err << "zektool: no command given\n";
    print_usage(err);
    return 2;
  }
  const std::string& first = args.front();
  // subspan(1) drops the word help, so an empty span means no topic was given.
  if (first == "help") return help(args.subspan(1), out, err);
  if (first == "--help" || first == "-h" || first == "--version") return inform(args, out, err);
  const Command* command = find_command(first);
  if (command == nullptr) {
    err << "zektool: unknown command: " << args.front() << '\n';
    print_usage(err);
    return 2;
  }
  // The command sees only the words after its name, along with the out stream.
  Invocation invocation{{args.begin() + 1, args.end()}, out};
  try {
    command->run(invocation);
    // Output errors of a command that returned normally are caught here; the Failure thrown is
    // handled by the catch below and gives status 1.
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
