/*
 * Hands the command line to qel_main and returns its exit code.
 */
#include "qel-cmdline.h"

int
main(int argc, char **argv)
{
    return qel_main(argc, argv);
}
