// The text dumper's indenting destination: every line it passes on starts with four spaces per
// level. A child dumper's destination writes into its parent's, so the levels add up.
#include <cstdlib>

#include "packets/stream-dump.h"

namespace qel {

bool
init_indent_dest(pgp_dest_t &dst, pgp_dest_t *target)
{
    if (!target || !init_dst_common(&dst, sizeof(IndentState))) {
        return false;
    }
    auto *st = static_cast<IndentState *>(dst.param);
    st->level = 0;
    st->at_line_start = true;
    st->target = target;
    dst.write_fn = indent_dst_write;
    dst.close_fn = indent_dst_close;
    dst.finish_fn = nullptr;
    // Lines must reach the target in order with those of the parent and child dumpers.
    dst.write_through = true;
    return true;
}

qel_result_t
indent_dst_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    auto *st = static_cast<IndentState *>(dst->param);
    auto *p = static_cast<const uint8_t *>(buf);
    while (len) {
        if (st->at_line_start) {
            for (int32_t i = 0; i < st->level; i++) {
                dst_write(st->target, "    ", 4);
            }
            st->at_line_start = false;
        }
        size_t n = 0;
        while ((n < len) && (p[n] != '\n')) {
            n++;
        }
        if (n < len) {
            n++; // the line feed itself
        }
        dst_write(st->target, p, n);
        st->at_line_start = p[n - 1] == '\n';
        p += n;
        len -= n;
    }
    // The target's failures stay in the target.
    return QEL_SUCCESS;
}

void
indent_dst_close(pgp_dest_t *dst, bool)
{
    free(dst->param);
    dst->param = nullptr;
}

void
indent_dest_increase(pgp_dest_t &dst)
{
    static_cast<IndentState *>(dst.param)->level++;
}

void
indent_dest_decrease(pgp_dest_t &dst)
{
    auto *st = static_cast<IndentState *>(dst.param);
    if (st->level > 0) {
        st->level--;
    }
}

} // namespace qel
