// Pieces of the QUIC transport that its tests reach.
#pragma once

#include <cstddef>
#include <string>

#include "tarvek-link/src/client/quic_transport.hpp"

namespace tarvek::link::quic {

// The "link: " line about socket buffers smaller than `want`, or empty when both are as large.
std::string buffer_notice(const SocketBuffers& got, std::size_t want);

// The line is said once per process; a test starts over with this.
void forget_buffer_notice();

}  // namespace tarvek::link::quic
