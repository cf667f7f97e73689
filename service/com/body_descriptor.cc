#include "service/com/body_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "service/config/service_errors.h"

namespace velt {
namespace {

// What a descriptor that is not a regular file is, for the refusal.
const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "канал";
  if (S_ISSOCK(mode)) return "сокет";
  if (S_ISDIR(mode)) return "каталог";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "устройство";
  return "не обычный файл";
}

// The descriptor's status; refuses anything but a regular file (a memfd is
// one) and a descriptor not open for `access` (O_RDONLY or O_WRONLY).
struct stat Checked(const UniqueFd& fd, int access) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw Error(kErrUnformalized,
                std::string("Дескриптор тела сообщения не читается: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    throw Error(kErrUnformalized,
                std::string("Тело сообщения передаётся обычным файлом или memfd, а получен ") +
                    KindOf(st.st_mode));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0)
    throw Error(kErrUnformalized,
                std::string("Дескриптор тела сообщения не читается: ") + std::strerror(errno));
  const int mode = flags & O_ACCMODE;
  if (mode != O_RDWR && mode != access)
    throw Error(kErrUnformalized, access == O_RDONLY
                                      ? "Дескриптор тела сообщения не открыт для чтения"
                                      : "Дескриптор тела сообщения не открыт для записи");
  return st;
}

}  // namespace

uint64_t CheckPutDescriptor(const UniqueFd& fd, uint64_t limit) {
  const struct stat st = Checked(fd, O_RDONLY);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limit)
    throw Error(kErrBadBufferSize, ServiceErrorText(kErrBadBufferSize) +
                                       ": тело сообщения больше " + std::to_string(limit) +
                                       " байт");
  return size;
}

void CheckGetDescriptor(const UniqueFd& fd) { Checked(fd, O_WRONLY); }

}  // namespace velt
