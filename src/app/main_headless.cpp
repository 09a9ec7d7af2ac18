#include "app/run.h"

int main(int argc, char** argv) {
  return qv::app::run(argc, argv, qv::app::headless_shell_factory());
}
