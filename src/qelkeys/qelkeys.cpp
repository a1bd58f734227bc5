/*
 * Passes the program's arguments to qelkeys_main and returns its result.
 */
#include "qelkeys-cmdline.h"

int
main(int argc, char **argv)
{
    return qelkeys_main(argc, argv);
}
