// The home directory: where a program keeps its data (DS3.ini, logs, the
// storage, RawMsg, Temp, keys). It is $VELT_HOME when set, otherwise the
// directory of the running executable. Libraries are never looked up here.
// Thread-safe; read on every call so tests may change VELT_HOME.
#ifndef VELT_PLATFORM_HOME_H_
#define VELT_PLATFORM_HOME_H_

#include <string>

namespace velt {

// The home directory, with a trailing "/".
std::string HomeDirectory();

// The directory of the running executable, with a trailing "/".
std::string ExecutableDirectory();

// Full path of the running executable.
std::string ExecutablePath();

}  // namespace velt

#endif  // VELT_PLATFORM_HOME_H_
