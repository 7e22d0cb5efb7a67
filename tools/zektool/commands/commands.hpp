// The commands of zektool. Each one follows the contract of command.hpp; the dispatcher's
// table (dispatcher.cpp) lists them with their usage lines.
#pragma once

#include "zektool/commands/command.hpp"

namespace zektool {

void create_command(const Invocation& invocation);
void make_update_command(const Invocation& invocation);
void info_command(const Invocation& invocation);
void list_command(const Invocation& invocation);
void extract_command(const Invocation& invocation);
void set_info_command(const Invocation& invocation);
void sign_command(const Invocation& invocation);
void strip_command(const Invocation& invocation);
void export_signature_command(const Invocation& invocation);
void import_signature_command(const Invocation& invocation);
void verify_command(const Invocation& invocation);
void diff_command(const Invocation& invocation);
void patch_command(const Invocation& invocation);

}  // namespace zektool
