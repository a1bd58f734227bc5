// The shared test helpers that the signature, session-key and key-material tests use:
// diagnostics capture, packet splitting with the framing code, and packet building.
#ifndef QEL_TESTS_LIB_MATERIAL_TEST_UTIL_H
#define QEL_TESTS_LIB_MATERIAL_TEST_UTIL_H

#include "support/framed_packets.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

namespace material_test {

using qel_test::body_bytes;
using qel_test::bytes;
using qel_test::bytes_of;
using qel_test::cat;
using qel_test::first_packet;
using qel_test::FramedPacket;
using qel_test::framed_packets;
using qel_test::LogCapture;
using qel_test::new_packet;

} // namespace material_test

#endif
