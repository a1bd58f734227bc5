/*
 * Translates ids to names and back by scanning a table from its start, so the earliest of
 * duplicate entries wins.
 */
#include "lib/id_str_pair.h"
#include "common/str-utils.h"

const char *
id_str_pair::lookup(const id_str_pair pair[], int id, const char *notfound)
{
    if (!pair) {
        return notfound;
    }
    for (; pair->str; pair++) {
        if (pair->id == id) {
            return pair->str;
        }
    }
    return notfound;
}

int
id_str_pair::lookup(const id_str_pair pair[], const char *str, int notfound)
{
    if (!pair) {
        return notfound;
    }
    for (; pair->str; pair++) {
        if (qel::str_case_eq(str, pair->str)) {
            return pair->id;
        }
    }
    // For a table with a real id 0, a miss is distinguishable only if the caller passes another
    // `notfound`.
    return notfound;
}
