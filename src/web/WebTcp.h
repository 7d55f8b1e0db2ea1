// What the kernel knows of a TCP connection, for the web server's watch.
#pragma once

#include <cstdint>

// Bytes received on the connection `fd` so far (all of them, read or still
// waiting); 0 when the system cannot tell.
std::uint64_t TcpBytesReceived(int fd);
