/*
 * Headless entry point: runs the application with the headless shell factory.
 */
#include "app/run.h"
#include "shell/headless/headless_shell.h"

int main(int argc, char** argv) {
  return qv::app::run(argc, argv, qv::shell::headless_shell_factory());
}
