#include "app/run.h"

int main(int argc, char** argv) { return qv::app::run(argc, argv, qv::app::ShellKind::Headless); }
