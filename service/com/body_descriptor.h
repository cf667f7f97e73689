// The checks of a file descriptor a client hands over with a body (the
// Linux extension's members): only a regular file or a memfd, whose size
// fstat tells and which can be read or written at offsets, is taken; a
// pipe, a socket, a directory or a device is refused with a text that says
// what it was.
#ifndef VELT_SERVICE_COM_BODY_DESCRIPTOR_H_
#define VELT_SERVICE_COM_BODY_DESCRIPTOR_H_

#include <cstdint>

#include "platform/unique_fd.h"

namespace velt {

// The size of the body in `fd` for a put: a regular file or memfd open for
// reading, not above `limit` bytes (error 1033 above it).
uint64_t CheckPutDescriptor(const UniqueFd& fd, uint64_t limit);

// `fd` for a get's body: a regular file or memfd open for writing.
void CheckGetDescriptor(const UniqueFd& fd);

}  // namespace velt

#endif  // VELT_SERVICE_COM_BODY_DESCRIPTOR_H_
