/*
 * Program entry: passes the arguments to nodra::runMain and returns its status.
 */
#include "cli/run.h"

int main(int argc, char** argv) { return nodra::runMain(argc, argv); }
