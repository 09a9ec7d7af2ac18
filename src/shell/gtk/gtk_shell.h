// The desktop shell: GTK 3 windows hosting WebKitGTK views of the embedded
// interface, the page bridge, the status-bar icon, dialogs and the
// single-instance guard. Only the main thread touches GTK.
#pragma once

#include "shell/shell.h"

namespace qv::shell {

// The factory the desktop program's `main` passes to `run`.
ShellFactory gtk_shell_factory();

}  // namespace qv::shell
