// halvik-setup: the command-line program, the same flows as the window without one.
#include "command/run.h"

int main(int argc, char** argv) { return hv::command::run(argc, argv); }
