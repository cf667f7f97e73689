/*
 * TdtDSGlobal is the service's global module, run on the main message loop. At construction it
 * logs the start, empties the Temp folder, starts the main crypto, opens the storage and its two
 * transport queues, starts the translators and may connect. A connection attempt runs on a
 * TNodeConnector whose end is posted back as kMsgConnectDone with an attempt number; a TDSProtocol
 * session follows, and its end is posted as kMsgSessionEnded. HandleMessage handles these posts
 * and the new-message and crypto-state posts, telling the registered clients and monitors over
 * copies of their lists. Shutdown disconnects, counts unsent messages and waits for applications
 * to let go; the destructor then tears down so that nothing is posted to the module after it
 * leaves the loop.
 */
#include "service/global_module.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "platform/ascii.h"
#include "platform/com/activation.h"
#include "platform/error.h"
#include "platform/files.h"
#include "service/config/service_errors.h"
#include "service/config/service_storage.h"
#include "service/config/system_info.h"
#include "service/crypto/child_crypto.h"
#include "service/crypto_worker_slot.h"
#include "service/node_connection.h"
#include "service/protocol/message_transfer.h"
#include "service/service_messages.h"
#include "storage/message_interfaces.h"
#include "storage/storage_codes.h"

namespace velt {
namespace {

// Text of the kHrServiceClosing error that CheckNotClosing throws.
constexpr const char* kClosingText = "The service is being closed. Please, wait.";
// Followed by the connector's error number: error 111 gives a text ending in "=111".
constexpr const char* kSocketErrorText = "Прозошла ошбка при работе с сокетом код ошибки =";

std::string Dashes() { return std::string(10, '-'); }

}  // namespace

TdtDSGlobal::TdtDSGlobal(TLocalDSInfo& info, TEventLogging& system_log, MessageLoop& loop,
                         TInterProcLock& in_queue_list_lock, Options options)
    : info_(info),
      log_(system_log),
      loop_(loop),
      options_(options),
      comm_log_(JoinPath(info.LogRoot(), "comm/"), "comm", TEventLogging::Clock{},
                JoinPath(info.home(), "Locks")),
      in_queue_list_lock_(in_queue_list_lock),
      app_queue_scan_(loop,
                      [this] {
                        // The scan signals the outgoing translator when there is one and re-arms
                        // itself, so once StartTranslators arms it, it repeats every
                        // app_queue_scan.
                        if (outgoing_) outgoing_->Signal();
                        app_queue_scan_.Arm(options_.app_queue_scan);
                      }),
      reconnect_timer_(loop, [this] { ConnectOrRetry(/*at_start=*/false); }),
      reconnect_delay_(options.reconnect_min) {
  comm_log_.EnableDebug();
  info_.GlobalWindow = this;
  info_.loop = &loop_;
  log_.Write(kLogInf, Dashes() + " Запуск клиента ВЕЛТ " + GetProgramVersion() + Dashes());
  // What a crash or a kill left there belongs to objects that are gone.
  CleanTempDirectory();
  // Runs before the storage opens because it may replace the DS name with the key owner's name,
  // and OpenStorage names the storage by DSName. StartTranslators also needs main_crypto_.
  StartCrypto();

  HRESULT hr = CoCreateInstance(kClsidQueueStorageFactory, &factory_, "libmsgstore.so");
  if (FAILED(hr) || !factory_) {
    // A null factory makes OpenStorage return at once and keeps the outgoing translator from being
    // made.
    factory_ = nullptr;
    log_.Write(kLogErr, "Error with Create Storage Factory");
  }
  OpenStorage();
  if (storage_) {
    out_queue_ = OpenTransportQueue("OutQueue");
    in_queue_ = OpenTransportQueue("InQueue");
  }
  StartTranslators();
  // A crypto start that failed leaves the service without any connection, even with auto-connect
  // set.
  if (!crypto_failed_ && ConnectsAtStart()) ConnectOrRetry(/*at_start=*/true);
}

void TdtDSGlobal::StartCrypto() {
  const std::string keys_path = info_.KeysPath();
  // With no key folder, main_crypto_ stays null but crypto_failed_ stays false, so Connect still
  // proceeds without crypto.
  if (keys_path.empty()) return;  // the service runs without keys
  TMainCrypto::Options options;
  options.keys_path = keys_path;
  options.log_directory = JoinPath(info_.LogRoot(), "crypto/");
  if (!options_.crypto_container_name.empty())
    options.container_name = options_.crypto_container_name;
  // From any thread: only posts; the main thread raises the events.
  options.announce = [this](CryptoState state) {
    // The state travels as the first parameter; HandleMessage takes only 0 to 2 and uses it to
    // index its code tables.
    loop_.Post(this, kMsgCryptoState, static_cast<intptr_t>(state));
  };
  try {
    main_crypto_ = std::make_unique<TMainCrypto>(std::move(options));
  } catch (const std::exception& e) {
    log_.Write(kLogInf, "Ошибка MainCryptoObj : " + std::string(e.what()));
    // A configured key folder means the node expects crypto: the plain
    // exchange would authenticate nobody, so no connection is made at all.
    crypto_failed_ = true;
    crypto_failure_ = e.what();
    start_error_ = kHrServiceError;
    log_.Write(kLogErr, "Криптосистема не запущена (" + keys_path +
                            "), подключение к серверу ВЕЛТ невозможно: " + crypto_failure_);
    return;
  }
  const std::string owner = main_crypto_->OwnerName();
  if (!owner.empty()) info_.SetDSName(owner);
  try {
    // A failed check does not set crypto_failed_: connecting stays possible in the light or fatal
    // state.
    main_crypto_->CertificateCheck();
  } catch (const std::exception& e) {
    // The state it set (light or fatal) is announced; the service goes on.
    log_.Write(kLogInf, "Ошибка MainCryptoObj : " + std::string(e.what()));
  }
}

// Auto-connect always connects. Without a main crypto nothing else does. Otherwise a pending
// certificate change or the own algorithm decides, and an exception from the algorithm query
// counts as no.
bool TdtDSGlobal::ConnectsAtStart() {
  if (info_.AutoConnect()) return true;
  if (!main_crypto_) return false;
  if (info_.ChangeCertificate()) return true;
  try {
    return main_crypto_->UsesOwnAlgorithm();
  } catch (const std::exception& e) {
    log_.Write(kLogInf, "Ошибка MainCryptoObj : " + std::string(e.what()));
    return false;
  }
}

TdtDSGlobal::~TdtDSGlobal() {
  info_.GlobalWindow = nullptr;
  reconnect_timer_.Cancel();
  // Shutdown runs only once, so an earlier call is not repeated here.
  Shutdown();
  // The lists are emptied before teardown, so stopping the session and connector notifies nobody.
  clients_.clear();
  monitors_.clear();
  app_queue_scan_.Cancel();
  app_queue_watcher_.reset();
  // The session and the translators use the queues: they end first.
  connector_.reset();
  session_.reset();
  income_.reset();
  outgoing_.reset();
  // Its workers are gone with their owners; its announcements are posted
  // to this module, so it goes before the module leaves the loop.
  main_crypto_.reset();
  // Only now: the session thread and the connector post their ends to this
  // module while they stop.
  loop_.RemoveTarget(this, [](uint32_t message, intptr_t a, intptr_t) {
    // A pending kMsgNewMessage post owns a heap string in its first parameter. HandleMessage will
    // not run for it now, so it is freed here.
    if (message == kMsgNewMessage) delete reinterpret_cast<std::string*>(a);
  });
  // The queues, storage and factory are released only after every object that uses them is gone.
  in_queue_ = nullptr;
  out_queue_ = nullptr;
  storage_ = nullptr;
  factory_ = nullptr;
  CleanTempDirectory();
  try {
    log_.Write(kLogInf, Dashes() + " Закрытие клиента ВЕЛТ " + Dashes());
  } catch (...) {
    // Nobody is left to tell.
  }
}

void TdtDSGlobal::OpenStorage() {
  if (!factory_) return;
  // A storage type with no code leaves storage_ null, so neither queue nor the incoming translator
  // is made.
  std::optional<uint8_t> type = StorageTypeCode(info_.StorageType());
  if (!type) return;
  const std::string name = info_.DSName();
  const StorageParam params[] = {std::string(info_.home())};
  log_.Write(kLogDbg, " Создание хранилища  " + name);
  HRESULT hr = factory_->CreateStorage(*type, name, params);
  // An existing storage counts as created; the open below runs whatever the create returned.
  if (hr != S_OK && hr != kStorageAlreadyExists)
    log_.Write(kLogErr, " Ошибка при создание хранилища " + name + " Код ошибки = " + HexCode(hr));
  hr = OpenServiceStorage(info_, &storage_, factory_.get());
  if (hr != S_OK || !storage_) {
    storage_ = nullptr;
    log_.Write(kLogErr, " Ошибка при запросе  хранилища " + name + " Код ошибки = " + HexCode(hr));
  }
}

ComPtr<IMsgQueue> TdtDSGlobal::OpenTransportQueue(const std::string& name) {
  ComPtr<IMsgQueue> queue;
  OpenOrCreateQueue(storage_.get(), name, log_, &queue);
  return queue;
}

void TdtDSGlobal::StartTranslators() {
  try {
    TNoteSigner signer;
    if (main_crypto_) {
      // The worker is made and used on the translator's thread, which is
      // the only one that signs.
      auto slot = std::make_shared<TCryptoWorkerSlot>(*main_crypto_);
      signer = [slot](std::span<const uint8_t> text) { return slot->Get().Sign(text); };
    }
    // The incoming translator needs both queues and the storage; the outgoing one needs the out
    // queue and the factory. If the first throws, the second is not made.
    if (in_queue_ && out_queue_ && storage_)
      income_ = std::make_unique<TIncomeTranslator>(info_, in_queue_.get(), out_queue_.get(),
                                                    storage_.get(), in_queue_list_lock_,
                                                    std::move(signer), options_.translator_limits);
    if (out_queue_ && factory_)
      outgoing_ = std::make_unique<TOutgoingTranslator>(info_, out_queue_.get(), factory_.get(),
                                                        options_.translator_limits);
  } catch (const std::exception& e) {
    log_.Write(kLogErr, std::string(" Ошибка при запуске трансляторов: ") + e.what());
  }
  // Without the outgoing translator, neither the scan nor the folder watcher starts.
  if (!outgoing_) return;
  app_queue_scan_.Arm(options_.app_queue_scan);
  try {
    app_queue_watcher_ = std::make_unique<AppQueueWatcher>(
        loop_, JoinPath(info_.home(), info_.DSName()), [this] { outgoing_->Signal(); });
  } catch (const std::exception& e) {
    // Without the watcher, commits by other processes wait for the next scan.
    log_.Write(kLogErr, e.what());
  }
}

void TdtDSGlobal::CheckNotClosing() const {
  if (info_.ClosingFlag) throw Error(kHrServiceClosing, kClosingText);
}

void TdtDSGlobal::RegisterClient(const std::string& key, IClientEvents* client) {
  CheckNotClosing();
  // An empty key registers nothing. A repeated key replaces the older entry, and the new one goes
  // to the end.
  if (key.empty()) return;
  std::erase_if(clients_, [&](const auto& entry) { return entry.first == key; });
  clients_.emplace_back(key, client);
}

void TdtDSGlobal::RegisterMonitor(IMonitorEvents* monitor) {
  CheckNotClosing();
  // A monitor registered twice is kept once, moved to the end.
  std::erase(monitors_, monitor);
  monitors_.push_back(monitor);
}

// Removes the first entry with this key, whichever object it holds.
void TdtDSGlobal::UnregisterClient(const std::string& key) {
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [&](const auto& entry) { return entry.first == key; });
  if (it != clients_.end()) clients_.erase(it);
}

// Removes the entry only when it holds this object, so an object that was replaced under its key
// cannot remove its successor.
void TdtDSGlobal::UnregisterClient(const std::string& key, IClientEvents* client) {
  std::erase_if(clients_,
                [&](const auto& entry) { return entry.first == key && entry.second == client; });
}

IClientEvents* TdtDSGlobal::FindClient(const std::string& key) const {
  auto it = std::find_if(clients_.begin(), clients_.end(),
                         [&](const auto& entry) { return entry.first == key; });
  return it != clients_.end() ? it->second : nullptr;
}

void TdtDSGlobal::UnregisterMonitor(IMonitorEvents* monitor) {
  auto it = std::find(monitors_.begin(), monitors_.end(), monitor);
  if (it != monitors_.end()) monitors_.erase(it);
}

void TdtDSGlobal::NotifyMonitorsConnect(int code, const std::string& text,
                                        const char* failure_text) {
  // A failing monitor stops this round of notifications.
  for (IMonitorEvents* monitor : std::vector<IMonitorEvents*>(monitors_)) {
    try {
      monitor->OnConnect(code, text);
    } catch (const std::exception& e) {
      if (failure_text != nullptr) log_.Write(kLogErr, failure_text + std::string(e.what()));
      return;
    }
  }
}

void TdtDSGlobal::NotifyClientsConnection(int event, const std::string& text,
                                          const char* failure_text) {
  // Unlike the monitors, a failing client is logged and the rest are still told; failure_text must
  // not be null here.
  for (auto& [key, client] : std::vector<std::pair<std::string, IClientEvents*>>(clients_)) {
    try {
      if (client->SinkConnected()) client->OnConnection(event, text);
    } catch (const std::exception& e) {
      log_.Write(kLogErr, failure_text + std::string(e.what()));
    }
  }
}

void TdtDSGlobal::Connect(ConnectDone done) {
  CheckNotClosing();
  // A session whose thread has ended is reaped first, so a new connection can start.
  if (session_ && session_->Finished()) OnSessionEnded();
  if (session_) {
    // Already connected: the caller is told of success at once.
    if (done) done(nullptr);
    return;
  }
  if (connector_) {
    // An attempt is running: the caller waits for its result.
    if (done) connect_waiters_.push_back(std::move(done));
    return;
  }
  if (!in_queue_ || !out_queue_)
    throw Error(kHrServiceError, "the message storage is not open; no connection is possible");
  if (crypto_failed_)
    throw Error(kHrServiceError,
                "Криптосистема не запущена, подключение невозможно: " + crypto_failure_);

  NotifyMonitorsConnect(evmConnecting, "Попытка соединения",
                        " Ошибка оповещения об подключение к узлу ВЕЛТ  ");
  // Each attempt gets a new number, so OnConnectDone can tell the current attempt's post from one
  // Disconnect already ended.
  const intptr_t attempt = ++connect_attempt_;
  auto connector = std::make_unique<TNodeConnector>(
      info_.NodeHost(), info_.NodePort(),
      [this, attempt] { loop_.Post(this, kMsgConnectDone, attempt); });
  connector->Start();
  connector_ = std::move(connector);
  if (done) connect_waiters_.push_back(std::move(done));
}

void TdtDSGlobal::OnConnectDone(intptr_t attempt) {
  // The notice of an attempt that Disconnect already ended is stale.
  if (!connector_ || attempt != connect_attempt_) return;
  // The result is taken before connector_ is reset.
  TNodeConnector::Result result = connector_->TakeResult();
  connector_.reset();
  if (result.error != 0) {
    info_.ConnectionActive = false;
    std::string text = kSocketErrorText + std::to_string(result.error);
    NotifyMonitorsConnect(evmError, text, " Ошибка оповещения об ошибке при работе с сокетом  ");
    NotifyClientsConnection(ceError, text, " Ошибка оповещения об ошибке при работе с сокетом  ");
    const Error failure(result.error, result.text);
    TellConnectWaiters(&failure);
    return;
  }
  try {
    // A close that began during the attempt makes no session; the waiters receive the closing
    // error.
    CheckNotClosing();
    session_ = std::make_unique<TDSProtocol>(
        result.socket.release(), info_, comm_log_, in_queue_.get(), out_queue_.get(),
        options_.socket_limits, options_.session_limits, main_crypto_.get());
  } catch (const Error& e) {
    TellConnectWaiters(&e);
    return;
  } catch (const std::exception& e) {
    const Error failure(kHrServiceError, e.what());
    TellConnectWaiters(&failure);
    return;
  }
  // The session's end is only posted; the session is reset on the main thread in HandleMessage.
  session_->Start([this](TDSProtocol&) { loop_.Post(this, kMsgSessionEnded); });
  info_.MarkConnected();
  NotifyMonitorsConnect(evmConnecting, "Попытка соединения",
                        " Ошибка оповещения об подключение к узлу ВЕЛТ (svcmonitor) ");
  NotifyClientsConnection(ceOpen, "", " Ошибка оповещения об открытие подключения  ");
  TellConnectWaiters(nullptr);
}

void TdtDSGlobal::TellConnectWaiters(const Error* failure) {
  // The list is emptied before the calls, so a waiter that calls Connect again waits for the next
  // attempt.
  for (ConnectDone& done : std::exchange(connect_waiters_, {})) done(failure);
}

void TdtDSGlobal::Disconnect() {
  if (connector_) {
    // connector_ becomes null, so the attempt's post that follows is ignored by OnConnectDone.
    connector_.reset();  // cancels and joins: the connect wakes on the cancel
    info_.ConnectionActive = false;
    NotifyMonitorsConnect(evmDisconnect, "Соединение закрыто", nullptr);
    const Error cancelled(ECANCELED, "the connection attempt was cancelled");
    TellConnectWaiters(&cancelled);
    return;
  }
  if (!session_) return;
  // Makes OnSessionEnded report evmDisconnect and arm no reconnect.
  close_requested_ = true;
  session_->Stop();
  OnSessionEnded();
  info_.ConnectionActive = false;
}

void TdtDSGlobal::OnSessionEnded() {
  if (!session_) return;
  // Only a session that got through authorization shows that the node takes
  // this client; one that it refuses earlier keeps the delay growing.
  if (session_->Authorized()) reconnect_delay_ = options_.reconnect_min;
  session_.reset();  // its thread has returned or was just stopped
  info_.ConnectionActive = false;
  const bool requested = close_requested_;
  close_requested_ = false;
  NotifyMonitorsConnect(requested ? evmDisconnect : evmConnectBroke,
                        requested ? "Соединение закрыто" : "Разрыв соединения", nullptr);
  NotifyClientsConnection(ceClose, "", " Ошибка оповещения о закрытии подключения  ");
  // Only a break that was not asked for, under auto-connect and with no close begun, schedules a
  // retry.
  if (!requested && info_.AutoConnect() && !info_.ClosingFlag) ArmReconnect();
}

void TdtDSGlobal::ConnectOrRetry(bool at_start) {
  if (info_.ClosingFlag || session_ || connector_) return;
  auto failed = [this, at_start](const Error& e) {
    // Attempts cancelled by Disconnect are neither logged nor retried.
    if (e.code() == ECANCELED) return;  // ended by Disconnect: no retry
    if (at_start) start_error_ = kHrServiceError;
    log_.Write(kLogErr,
               " Ошибка подключения к серверу ВЕЛТ. Необходимо проверить подключение к серверу "
               "ВЕЛТ. Error:" +
                   std::string(e.what()));
    if (info_.ClosingFlag || !info_.AutoConnect()) return;
    ArmReconnect();
  };
  try {
    // Connect either throws at once or reports later through the callback. Both paths reach
    // failed, and the callback ignores success.
    Connect([failed](const Error* failure) {
      if (failure != nullptr) failed(*failure);
    });
  } catch (const Error& e) {
    failed(e);
  } catch (const std::exception& e) {
    failed(Error(kHrServiceError, e.what()));
  }
}

void TdtDSGlobal::ArmReconnect() {
  reconnect_timer_.Arm(reconnect_delay_);
  // Each arming doubles the delay for the next one, capped at reconnect_max.
  reconnect_delay_ = std::min(reconnect_delay_ * 2, options_.reconnect_max);
}

void TdtDSGlobal::HandleMessage(uint32_t message, intptr_t a, intptr_t b) {
  switch (message) {
    case kMsgSessionEnded:
      // A post from a session that Disconnect already reset, or one not yet finished, changes
      // nothing.
      if (session_ && session_->Finished()) OnSessionEnded();
      break;
    case kMsgConnectDone:
      OnConnectDone(a);
      break;
    case kMsgNewMessage: {
      // Owning the posted string here frees it on every path. Only the first client with the
      // matching key is told.
      std::unique_ptr<std::string> key(reinterpret_cast<std::string*>(a));
      if (!key) break;
      for (auto& [client_key, client] : clients_) {
        if (client_key != *key) continue;
        try {
          if (client->SinkConnected()) client->OnNewMessage(static_cast<int>(b));
        } catch (const std::exception& e) {
          log_.Write(kLogErr,
                     " Ошибка оповещения об приходе нового сообщения " + std::string(e.what()));
        }
        break;
      }
      break;
    }
    case kMsgCryptoState: {
      static constexpr int kMonitorCodes[] = {evmCryptoFatalError, evmCryptoLightError,
                                              evmCryptoOk};
      static constexpr int kClientCodes[] = {ResFatalError, ResLightError, ResOK};
      // Index 0 gives the fatal codes, 1 the light ones and 2 the OK ones; other values are
      // ignored. One failing callback stops the rest of this round.
      if (a < 0 || a > 2) break;
      try {
        for (IMonitorEvents* monitor : std::vector<IMonitorEvents*>(monitors_))
          monitor->OnChangeStatus(kMonitorCodes[a], "");
        for (auto& [key, client] : std::vector<std::pair<std::string, IClientEvents*>>(clients_))
          if (client->SinkConnected()) client->OnChangeStatus(kClientCodes[a], "");
      } catch (const std::exception& e) {
        log_.Write(kLogErr, " Ошибка оповещения об изменение состояния криптографий ВЕЛТ " +
                                std::string(e.what()));
      }
      break;
    }
    default:
      break;
  }
}

void TdtDSGlobal::Shutdown() {
  // shut_down_ makes every later call return at once.
  if (std::exchange(shut_down_, true)) return;
  reconnect_timer_.Cancel();
  try {
    Disconnect();
  } catch (const std::exception& e) {
    log_.Write(kLogErr, e.what());
  }
  try {
    CountUnsentMessages();
  } catch (const std::exception& e) {
    log_.Write(kLogErr, e.what());
  }
  Close();
}

int TdtDSGlobal::CountUnsentMessages() {
  // Counts only when the unsent-messages option is on. A message whose sender cannot be read
  // counts in the total but under no application.
  if (!info_.ShowDlgNotSentMessages() || !out_queue_) return 0;
  ComPtr<IQueueNavigator> navigator;
  if (FAILED(out_queue_->QueryInterface(IQueueNavigator::kIid, navigator.PutVoid()))) return 0;
  // Counts per sending application, in first-seen order.
  std::vector<std::pair<std::string, int>> counts;
  int total = 0;
  std::string id;
  for (HRESULT hr = navigator->MoveFirst(&id); hr == S_OK; hr = navigator->MoveNext(&id)) {
    ++total;
    ComPtr<IVELTMessage> message;
    ComPtr<IVELTMessageAttr> attr;
    TParticipantInfo sender;
    if (out_queue_->GetMessage(id, message.Put()) != S_OK ||
        message->GetMessageAttr(attr.Put()) != S_OK || attr->GetMsgSender(&sender) != S_OK)
      continue;
    std::string key = sender.Application + " (" + sender.AppInstance + ")";
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (it == counts.end())
      counts.emplace_back(key, 1);
    else
      ++it->second;
  }
  if (!counts.empty()) {
    // UTF-8, one CR LF ended line per key (storage/FORMAT.md): a control
    // character of an application's name is written "\xNN".
    std::string text = "\"Сообщения в исходящей очереди:\" \r\n";
    for (const auto& [key, count] : counts) {
      text += '"';
      for (char c : key) {
        const auto b = static_cast<uint8_t>(c);
        // A control byte such as a tab (0x09) goes through AppendHexEscape; every other byte,
        // UTF-8 included, is copied as it is.
        if (b < 0x20 || b == 0x7F)
          AppendHexEscape(text, b);
        else
          text += c;
      }
      text += " - " + std::to_string(count) + "\" \r\n";
    }
    try {
      // _icnt.tmp in the home folder is written only when at least one application was counted.
      WriteFileAtomically(JoinPath(info_.home(), "_icnt.tmp"), text);
    } catch (const Error&) {
      // The count is a courtesy for the operator; the shutdown goes on.
    }
  }
  return total;
}

void TdtDSGlobal::Close() {
  // Set first, so registrations and connects during the wait below fail with kHrServiceClosing.
  info_.ClosingFlag = true;
  try {
    for (IMonitorEvents* monitor : std::vector<IMonitorEvents*>(monitors_))
      monitor->OnChangeStatus(evmCloseService, "Закрытие службы");
    for (auto& [key, client] : std::vector<std::pair<std::string, IClientEvents*>>(clients_))
      if (client->SinkConnected()) client->OnChangeStatus(evmCloseService, "Закрытие службы");
  } catch (const std::exception& e) {
    log_.Write(kLogErr, " Ошибка оповещения об изменение состояния криптографий ВЕЛТ " +
                            std::string(e.what()));
  }
  // Give applications and monitors the chance to let go; the loop keeps
  // serving them meanwhile, so one that releases ends the wait early.
  for (int round = 0; round < 2; ++round) {
    auto deadline = std::chrono::steady_clock::now() + options_.close_wait;
    if (monitors_.empty() || clients_.empty()) break;
    while (!monitors_.empty() && !clients_.empty() && std::chrono::steady_clock::now() < deadline)
      loop_.RunFor(std::chrono::milliseconds(50));
  }
}

void TdtDSGlobal::CleanTempDirectory() {
  // Every file goes, then every directory left empty, then the folder itself;
  // what cannot be removed stays.
  namespace fs = std::filesystem;
  fs::path temp = fs::path(info_.home()) / "Temp";
  std::error_code ec;
  if (!fs::is_directory(temp, ec)) return;
  std::vector<fs::path> dirs;
  // Entries come parent before child, and links are not followed: a link to a directory is removed
  // as a file. Iteration stops at the first error.
  for (auto it = fs::recursive_directory_iterator(temp, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      dirs.push_back(it->path());
    else
      fs::remove(it->path(), ec);
  }
  // Reverse order removes the inner directories before the ones holding them; a directory that
  // still holds something stays.
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) fs::remove(*d, ec);
  fs::remove(temp, ec);
}

}  // namespace velt
