// Opening the TCP connection to the delivery node: name resolution, a
// connect bounded in time, TCP_NODELAY (the protocol alternates 40-byte
// command blocks with replies, which Nagle's algorithm would delay).
#ifndef VELT_SERVICE_NODE_CONNECTION_H_
#define VELT_SERVICE_NODE_CONNECTION_H_

#include <chrono>
#include <string>

namespace velt {

// A connected, blocking socket. Throws velt::Error whose code is the errno
// of the failure (EHOSTUNREACH for a name that does not resolve) and whose
// text names the host and port.
int ConnectToNode(const std::string& host, int port,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace velt

#endif  // VELT_SERVICE_NODE_CONNECTION_H_
