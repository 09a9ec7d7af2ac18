// Native dialogs for the interface: file open and save through the
// desktop's file chooser portal or GTK, and message boxes for confirm, ask
// and message. Each answers its call when the user closes it.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "core/json.h"
#include "shell/shell.h"

namespace qv::shell {

// `op` is one of dialog|open, dialog|save, dialog|confirm, dialog|ask,
// dialog|message. Main thread.
void run_dialog(GtkWindow* parent, const std::string& op, const json& args, CallReply reply);

}  // namespace qv::shell
