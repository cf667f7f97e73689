// What the global module tells the registered client applications and
// monitors (connection changes, crypto state, new messages, closing). The
// automation objects implement these; the module calls them on the main
// thread only. A call may throw; the module logs it and goes on.
#ifndef VELT_SERVICE_GLOBAL_EVENTS_H_
#define VELT_SERVICE_GLOBAL_EVENTS_H_

#include <string>

namespace velt {

// Monitor event codes.
enum MonitorEvent : int {
  evmConnecting = 1,
  evmConnect = 2,
  evmDisconnect = 3,
  evmConnectBroke = 4,
  evmError = 5,
  evmCryptoFatalError = 6,
  evmCryptoLightError = 7,
  evmCryptoOk = 8,
  evmCloseService = 9,
};
// Client connection events and status values.
enum ConnectionEvent : int { ceOpen = 0, ceClose = 1, ceError = 2 };
enum DSStatus : int { ResOK = 0, ResLightError = 1, ResFatalError = 2 };

// A registered client application (a delivery-subsystem object).
class IClientEvents {
 public:
  virtual ~IClientEvents() = default;
  // Only objects whose event sink is connected are told anything.
  virtual bool SinkConnected() const = 0;
  virtual void OnConnection(int event, const std::string& text) = 0;
  virtual void OnChangeStatus(int status, const std::string& text) = 0;
  virtual void OnNewMessage(int count) = 0;
};

// A registered monitor (an options object with a connected event sink).
class IMonitorEvents {
 public:
  virtual ~IMonitorEvents() = default;
  virtual void OnConnect(int code, const std::string& text) = 0;
  virtual void OnChangeStatus(int code, const std::string& text) = 0;
};

}  // namespace velt

#endif  // VELT_SERVICE_GLOBAL_EVENTS_H_
