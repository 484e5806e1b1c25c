/*
 * Hands the command line unchanged to sh4rt_run and returns its result.
 */
#include <sh4rt.h>

int main(int argc, char **argv) { return sh4rt_run(argc, argv); }
