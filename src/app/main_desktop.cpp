/*
 * Desktop entry point: runs the application with the GTK shell factory.
 */
#include "app/run.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  return qv::app::run(argc, argv, qv::shell::gtk_shell_factory());
}
