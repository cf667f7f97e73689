#include "service/global_module.h"

#include <filesystem>

#include "service/system_info.h"

namespace velt {

TdtDSGlobal::TdtDSGlobal(TLocalDSInfo& info, TEventLogging& system_log)
    : info_(info), log_(system_log) {
  log_.Write(kLogInf, std::string(10, '-') + " Запуск клиента ВЕЛТ " + GetProgramVersion() +
                          std::string(10, '-'));
}

TdtDSGlobal::~TdtDSGlobal() {
  info_.ClosingFlag = true;
  CleanTempDirectory();
  try {
    log_.Write(kLogInf, std::string(10, '-') + " Закрытие клиента ВЕЛТ " + std::string(10, '-'));
  } catch (...) {
    // A destructor cannot report a failed log write; the run is over anyway.
  }
}

void TdtDSGlobal::CleanTempDirectory() {
  // Every file goes, then every directory left empty, then the folder itself;
  // what cannot be removed stays (it belongs to nobody after the run).
  namespace fs = std::filesystem;
  fs::path temp = fs::path(info_.home()) / "Temp";
  std::error_code ec;
  if (!fs::is_directory(temp, ec)) return;
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(temp, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      dirs.push_back(it->path());
    else
      fs::remove(it->path(), ec);
  }
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) fs::remove(*d, ec);
  fs::remove(temp, ec);
}

}  // namespace velt
