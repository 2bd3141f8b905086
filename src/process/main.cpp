/*
 * Hands the command line to ShellwatchMain, whose result becomes the exit status.
 */
#include "process/process_control.h"

int main(int argc, char** argv) { return ShellwatchMain(argc, argv); }
