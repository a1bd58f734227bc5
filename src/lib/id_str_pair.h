// Name tables: constant arrays of {id, name} ended by an entry whose name is null.
#ifndef QEL_LIB_ID_STR_PAIR_H
#define QEL_LIB_ID_STR_PAIR_H

struct id_str_pair {
    int         id;
    const char *str;

    // Name of the first entry with `id`, else `notfound` (also for a null table).
    static const char *lookup(const id_str_pair pair[], int id, const char *notfound = "unknown");
    // Id of the first entry whose name equals `str` ignoring ASCII case, else `notfound`.
    static int lookup(const id_str_pair pair[], const char *str, int notfound = 0);
};

#endif
