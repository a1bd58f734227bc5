// The null source, whose every read fails, and the null sink, which drops everything.
#include "packets/stream-common.h"

// Leaves the byte count untouched, so a caller has to check the false result before looking at it.
static bool
null_src_read(pgp_source_t *, void *, size_t, size_t *)
{
    return false;
}

qel_result_t
init_null_src(pgp_source_t *src)
{
    *src = pgp_source_t{};
    src->read_fn = null_src_read;
    src->type = PGP_STREAM_NULL;
    src->failed = true;
    return QEL_SUCCESS;
}

static qel_result_t
null_dst_write(pgp_dest_t *, const void *, size_t)
{
    return QEL_SUCCESS;
}

static void
null_dst_close(pgp_dest_t *, bool)
{
}

void
init_null_dest(pgp_dest_t *dst)
{
    // Assigns fields singly instead of resetting the whole object as init_null_src does, so a
    // field not named here keeps its earlier value.
    dst->write_fn = null_dst_write;
    dst->finish_fn = nullptr;
    dst->close_fn = null_dst_close;
    dst->type = PGP_STREAM_NULL;
    dst->write_error = QEL_SUCCESS;
    dst->bytes_written = 0;
    dst->param = nullptr;
    dst->cache_len = 0;
    dst->write_through = true;
}
