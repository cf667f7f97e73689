// TdtDSGlobal: the global module of the service. It owns what lives for the
// whole run: the storage, the transport queues, the translators and the
// connection to the node. Created on the main thread after the
// single-instance lock is held, destroyed first at shutdown.
//
// This stage of the service brings the module's start and end: its log
// lines and the clean-up of the "Temp" folder. The storage, translators and
// node connection join it as they are built.
#ifndef VELT_SERVICE_GLOBAL_MODULE_H_
#define VELT_SERVICE_GLOBAL_MODULE_H_

#include "common/event_logging.h"
#include "service/local_ds_info.h"

namespace velt {

class TdtDSGlobal {
 public:
  // Writes the start line to the system log.
  TdtDSGlobal(TLocalDSInfo& info, TEventLogging& system_log);
  // Sets ClosingFlag, cleans "<home>/Temp" and writes the end line.
  ~TdtDSGlobal();
  TdtDSGlobal(const TdtDSGlobal&) = delete;
  TdtDSGlobal& operator=(const TdtDSGlobal&) = delete;

 private:
  void CleanTempDirectory();

  TLocalDSInfo& info_;
  TEventLogging& log_;
};

}  // namespace velt

#endif  // VELT_SERVICE_GLOBAL_MODULE_H_
