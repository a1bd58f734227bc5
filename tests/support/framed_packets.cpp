/*
 * Splits OpenPGP data into packets with the library's own reader, and wraps data in armor for the
 * opposite direction. framed_packets does the splitting and first_packet searches its result, so a
 * framing error fails the test there too.
 */
#include "framed_packets.h"

namespace qel_test {

std::vector<FramedPacket>
framed_packets(const bytes &data)
{
    std::vector<FramedPacket> out;
    pgp_source_t              mem{};
    EXPECT_EQ(init_mem_src(&mem, data.data(), data.size(), false), QEL_SUCCESS);
    {
        // The inner block ends the life of arm before mem, which it reads from, is closed.
        qel::ArmoredSource arm(mem, qel::ArmoredSource::AllowBinary);
        pgp_source_t &     src = arm.src();
        std::size_t        offset = 0;
        while (!src.eof()) {
            pgp_packet_body_t body(PGP_PKT_RESERVED);
            qel_result_t      res = body.read(src);
            EXPECT_EQ(res, QEL_SUCCESS);
            if (res != QEL_SUCCESS) {
                break;
            }
            FramedPacket pkt{static_cast<int>(body.tag()), body_bytes(body),
                             bytes(body.header(), body.header() + body.header_len()), offset};
            // raw starts as the header alone, so a 2-byte header with a 10-byte body moves the
            // next offset by 12.
            pkt.raw.insert(pkt.raw.end(), pkt.body.begin(), pkt.body.end());
            offset += pkt.raw.size();
            out.push_back(std::move(pkt));
        }
    }
    mem.close();
    return out;
}

FramedPacket
first_packet(const bytes &data, int tag)
{
    for (auto &pkt : framed_packets(data)) {
        if (pkt.tag == tag) {
            return pkt;
        }
    }
    ADD_FAILURE() << "no packet of tag " << tag;
    return FramedPacket{tag, {}, {}, 0};
}

bytes
body_bytes(const pgp_packet_body_t &body)
{
    return bytes(body.data(), body.data() + body.size());
}

bytes
armored(const bytes &data, pgp_armored_msg_t type)
{
    qel::MemoryDest out;
    {
        qel::ArmoredDest arm(out.dst(), type);
        arm.write(data);
        // Armor must be finished before the output is taken, or its end would be missing.
        EXPECT_EQ(arm.finish(), QEL_SUCCESS);
    }
    return out.to_vector();
}

} // namespace qel_test
