/*
 * Runs the members of IExCryptoUsage for automation clients. Invoke answers getClientName at once
 * and refuses the members that rest on certificate requests; all other members go through
 * InvokeLater. InvokeLater checks every argument on the calling thread, captures the values in a
 * work closure, and hands it to Start. Start runs the work on the crypto jobs and then ends `done`
 * with the results or with the failure as an Error. The work holds a strong reference to the
 * Shared state, which carries the lazily made worker and the busy flag; the completion holds only
 * a weak one, and busy allows one running member per object.
 */
#include "service/com/ex_crypto_usage.h"

#include <algorithm>
#include <exception>
#include <span>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/unique_fd.h"
#include "service/com/body_descriptor.h"
#include "service/com/crypto_lookup_objects.h"
#include "service/com/crypto_texts.h"
#include "service/com/dispatch_args.h"
#include "service/config/service_errors.h"

namespace velt {
namespace {

// Every Invoke and InvokeLater call gets this text with kHrServiceClosing once the service's
// closing flag is set.
constexpr const char* kClosingText = "The service is being closed. Please, wait.";

// DISPIDs of IExCryptoUsage.
enum : int {
  kSignDataBin = 1,
  kVerifySignDataBin = 2,
  kCryptDataBin = 3,
  kDecryptDataBin = 4,
  kGetClientName = 5,
  kSetAuthentic = 6,
  kDoneAuthentic = 7,
  kVerifyAuthentic = 8,
  kGetCRLInfo = 9,
  kGetCertInfo = 10,
  // No constant here has the value 11 or 12; in Invoke any DISPID without a handled case ends as
  // DISP_E_MEMBERNOTFOUND.
  kAddCRLOffline = 13,
  kAddCertOffline = 14,
  kDoneResponce = 15,
  kCreateCertRequest = 16,
  kCreateCRLRequest = 17,
  kMakeChangeCert = 18,
  kGetAlgoritm = 19,
};

// Scans the interface table, which is looked up once per process, so that error texts can carry
// the member's name; a DISPID not in the table gets the interface's name instead.
const char* MemberName(int dispid) {
  static const InterfaceInfo* iface = FindInterface("IExCryptoUsage");
  for (const MemberInfo& m : iface->members)
    if (m.dispid == dispid) return m.name.data();  // the table's names are literals
  return "IExCryptoUsage";
}

// The members that rest on certificate requests and changes.
bool NotAvailable(int dispid) {
  // Invoke answers these with kErrUnformalized rather than DISP_E_MEMBERNOTFOUND, so the client
  // learns that the member exists but does nothing in this service.
  return dispid == kDoneResponce || dispid == kCreateCertRequest || dispid == kCreateCRLRequest ||
         dispid == kMakeChangeCert;
}

// A result for the bus: one D-Bus message carries at most kMaxBusByteArray.
AutoValue BusBytes(const char* member, std::vector<uint8_t> bytes) {
  // A result of exactly kMaxBusByteArray bytes still passes, but one byte more throws
  // kErrBadBufferSize. The descriptor members never come here: they write through WriteDescriptor
  // and are bounded by kMaxFileBytes instead.
  if (bytes.size() > kMaxBusByteArray)
    throw Error(kErrBadBufferSize, std::string(member) + ": " +
                                       ServiceErrorText(kErrBadBufferSize) + ": результат " +
                                       std::to_string(bytes.size()) + " байт больше " +
                                       std::to_string(kMaxBusByteArray) +
                                       ", который несёт шина; его отдают члены с дескрипторами");
  return ByteArray(std::move(bytes));
}

// The whole of a checked regular file or memfd of `size` bytes, from its start.
std::vector<uint8_t> ReadDescriptor(const UniqueFd& fd, uint64_t size) {
  // `size` comes from CheckPutDescriptor, called with the bound kMaxFileBytes (256 MiB), so the
  // cast to size_t keeps the value.
  std::vector<uint8_t> data(static_cast<size_t>(size));
  // The read starts at offset 0 whatever file position the client left, matching the "from its
  // start" rule for source descriptors.
  const ssize_t n = fd.ReadAt(0, data);
  if (n < 0) ThrowErrno("read", "the source descriptor");
  // A file that shrank meanwhile gives what it holds now.
  data.resize(static_cast<size_t>(n));
  return data;
}

// `bytes` as the whole content of the writable descriptor `fd`.
void WriteDescriptor(const UniqueFd& fd, std::span<const uint8_t> bytes) {
  // Truncating first stops a longer old file from keeping its tail: a 10-byte target given a
  // 4-byte result ends up exactly 4 bytes long.
  if (!fd.Truncate(0) || !fd.WriteAt(0, bytes)) ThrowErrno("write", "the result descriptor");
}

// Creates the worker on first use only, inside work closures on the jobs' threads. The busy
// refusal in InvokeLater keeps two members of one object from creating or using it at the same
// time.
TChildCrypto& Worker(TMainCrypto& main, std::unique_ptr<TChildCrypto>& worker) {
  if (!worker) worker = main.CreateWorker();
  return *worker;
}

}  // namespace

TExCryptoUsage::TExCryptoUsage(Context context) : context_(std::move(context)) {}

// Moving shared_ into a job means the last reference, and with it the worker's crypt session, is
// released on a jobs thread. A running member's work closure holds its own reference, so that
// release waits for the member to end. With neither a worker nor a running member, shared_ is
// simply dropped here.
TExCryptoUsage::~TExCryptoUsage() {
  // A crypt session is closed by the library: off the main thread, after
  // the member that may still run on it.
  if (shared_->worker || shared_->busy)
    context_.jobs->Run([shared = std::move(shared_)]() mutable { shared.reset(); },
                       [](std::exception_ptr) {});
}

// The lookup runs once; if the interface is missing, every call throws E_UNEXPECTED.
const InterfaceInfo& TExCryptoUsage::Interface() const {
  static const InterfaceInfo* iface = FindInterface("IExCryptoUsage");
  if (iface == nullptr) throw Error(E_UNEXPECTED, "IExCryptoUsage is not in the type library");
  return *iface;
}

// The flag is read on each call, so it stops only members not yet started; work already handed to
// the jobs runs on.
void TExCryptoUsage::CheckNotClosing() const {
  if (context_.info.ClosingFlag) throw Error(kHrServiceClosing, kClosingText);
}

// A main_crypto function that is empty, one that returns null, and a main crypto that is not Ready
// all give kErrCryptoNotReady. Only SignDataBin also writes the text to the client log, chosen by
// comparing the name string.
TMainCrypto& TExCryptoUsage::ReadyCrypto(const char* member) const {
  TMainCrypto* main = context_.main_crypto ? context_.main_crypto() : nullptr;
  if (main == nullptr || !main->Ready()) {
    const std::string text = ServiceErrorText(kErrCryptoNotReady);
    if (std::string_view(member) == "SignDataBin") context_.client_log.Write(kLogErr, text);
    throw Error(kErrCryptoNotReady, text);
  }
  return *main;
}

// Only method calls can need an administrator; property access to the same DISPIDs never does.
bool TExCryptoUsage::NeedsAdmin(int dispid, InvokeKind kind) const {
  if (kind != InvokeKind::kMethod) return false;
  switch (dispid) {
    case kSignDataBin:  // the private key
    case kDecryptDataBin:
    case kSetAuthentic:
    case kDoneAuthentic:
    case kSignDataFd:
    case kDecryptDataFd:
    case kAddCRLOffline:  // trust and keys
    case kAddCertOffline:
    case kDoneResponce:
    case kCreateCertRequest:
    case kCreateCRLRequest:
    case kMakeChangeCert:
      return true;
    default:
      return false;
  }
}

// This set must match the cases in InvokeLater's switch; getClientName and the unavailable members
// are absent, so they stay with Invoke.
bool TExCryptoUsage::FinishesLater(int dispid, InvokeKind kind) const {
  if (kind != InvokeKind::kMethod) return false;
  switch (dispid) {
    case kSignDataBin:
    case kVerifySignDataBin:
    case kCryptDataBin:
    case kDecryptDataBin:
    case kSetAuthentic:
    case kDoneAuthentic:
    case kVerifyAuthentic:
    case kGetCRLInfo:
    case kGetCertInfo:
    case kAddCRLOffline:
    case kAddCertOffline:
    case kGetAlgoritm:
    case kSignDataFd:
    case kVerifySignDataFd:
    case kCryptDataFd:
    case kDecryptDataFd:
      return true;
    default:
      return false;
  }
}

AutoValue TExCryptoUsage::Invoke(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                                 std::vector<AutoValue>& out) {
  (void)in;
  // The existence check comes before the closing check, so an unknown member is reported as not
  // found even while the service closes.
  if (kind != InvokeKind::kMethod || FindMembers(Interface(), dispid).empty())
    ThrowMemberNotFound(dispid);
  if (FinishesLater(dispid, kind))
    throw Error(E_UNEXPECTED,
                std::string(MemberName(dispid)) + " answers later, off the main thread");
  CheckNotClosing();
  // Unlike the later members, this one needs only a non-null main crypto, not a Ready one. The
  // name goes into `out` and the return value stays empty.
  if (dispid == kGetClientName) {
    TMainCrypto* main = context_.main_crypto ? context_.main_crypto() : nullptr;
    if (main == nullptr) throw Error(kErrCryptoNotReady, ServiceErrorText(kErrCryptoNotReady));
    out.emplace_back(ValidUtf8(main->OwnerName()));
    return {};
  }
  if (NotAvailable(dispid))
    throw Error(kErrUnformalized, std::string(MemberName(dispid)) +
                                      ": запросы и смена сертификатов в этой службе недоступны");
  ThrowMemberNotFound(dispid);
}

void TExCryptoUsage::InvokeLater(int dispid, InvokeKind kind, const std::vector<AutoValue>& in,
                                 MemberDone done) {
  if (!FinishesLater(dispid, kind)) AutomationObject::InvokeLater(dispid, kind, in, done);
  CheckNotClosing();
  const char* member = MemberName(dispid);
  // busy is set in Start and cleared in the completion, so a second call made before the first
  // one's answer is refused.
  if (shared_->busy)
    throw Error(kErrUnformalized,
                std::string(member) + ": объект занят другим вызовом; дождитесь его ответа");
  const TLocalDSInfo& info = context_.info;
  using Bytes = std::shared_ptr<const ByteArray>;
  // The argument is held in a shared_ptr so the closure can keep it after `in`, which is only a
  // reference for this call, is gone.
  auto bytes_arg = [&](size_t index) {
    return std::make_shared<const ByteArray>(Arg<ByteArray>(in, index));
  };
  auto name_arg = [&](size_t index, const char* argument) {
    return CryptoName(member, argument, Arg<std::string>(in, index));
  };
  // The descriptor members: the source checked and sized, the target
  // checked writable, both now, on the main thread.
  auto source_arg = [&](size_t index) {
    // An absent argument gives DISP_E_PARAMNOTFOUND from Arg; a null or empty descriptor gives
    // DISP_E_TYPEMISMATCH here.
    Descriptor fd = Arg<Descriptor>(in, index);
    if (!fd || !*fd) throw Error(kDispTypeMismatch, std::string(member) + ": no descriptor");
    // The size measured now is what ReadDescriptor later allocates and what Start counts as held
    // bytes.
    const uint64_t size = CheckPutDescriptor(*fd, kMaxFileBytes);
    return std::make_pair(fd, size);
  };
  auto target_arg = [&](size_t index) {
    Descriptor fd = Arg<Descriptor>(in, index);
    if (!fd || !*fd) throw Error(kDispTypeMismatch, std::string(member) + ": no descriptor");
    CheckGetDescriptor(*fd);
    return fd;
  };

  // Each case reads its arguments before Start, so a bad argument throws to the caller at once
  // instead of reaching `done`. The second argument of Start chooses error logging and is true
  // only for the verify, encrypt and algorithm members.
  switch (dispid) {
    case kSignDataBin: {
      Bytes data = bytes_arg(0);
      return Start(
          member, false, data->size(),
          [data, member](TMainCrypto& main, Shared& s, Results& r) {
            r.out.push_back(BusBytes(member, Worker(main, s.worker).Sign(*data)));
          },
          std::move(done));
    }
    case kVerifySignDataBin: {
      Bytes data = bytes_arg(0);
      return Start(
          member, true, data->size(),
          [data, member](TMainCrypto& main, Shared& s, Results& r) {
            std::vector<TSignerInfo> signers;
            std::vector<uint8_t> content = Worker(main, s.worker).Verify(*data, &signers);
            r.out.push_back(BusBytes(member, std::move(content)));
            r.out.emplace_back(VerificationReport(signers));
          },
          std::move(done));
    }
    case kCryptDataBin: {
      Bytes data = bytes_arg(0);
      std::string to = name_arg(1, "To");
      return Start(
          member, true, data->size(),
          [data, to, member](TMainCrypto& main, Shared& s, Results& r) {
            r.out.push_back(BusBytes(member, Worker(main, s.worker).Encrypt(*data, to)));
          },
          std::move(done));
    }
    case kDecryptDataBin: {
      Bytes data = bytes_arg(0);
      return Start(
          member, false, data->size(),
          [data, member](TMainCrypto& main, Shared& s, Results& r) {
            r.out.push_back(BusBytes(member, Worker(main, s.worker).Decrypt(*data)));
          },
          std::move(done));
    }
    case kSetAuthentic:
      return Start(
          member, false, 0,
          [member](TMainCrypto& main, Shared& s, Results& r) {
            r.out.push_back(BusBytes(member, Worker(main, s.worker).BuildAuthentication()));
          },
          std::move(done));
    case kDoneAuthentic: {
      Bytes data = bytes_arg(0);
      return Start(
          member, false, data->size(),
          [data, member](TMainCrypto& main, Shared& s, Results& r) {
            r.out.push_back(BusBytes(member, Worker(main, s.worker).ProcessAuthentication(*data)));
          },
          std::move(done));
    }
    case kVerifyAuthentic: {
      Bytes data = bytes_arg(0);
      return Start(
          member, false, data->size(),
          [data](TMainCrypto& main, Shared& s, Results&) {
            // There are no outputs; a failed check shows only as an exception passed to `done`.
            Worker(main, s.worker).VerifyAuthentication(*data, "");
          },
          std::move(done));
    }
    case kGetCRLInfo: {
      std::string name = name_arg(0, "DName");
      return Start(
          member, false, 0,
          [name, &info](TMainCrypto& main, Shared&, Results& r) {
            TCrlLookup crl = main.LookupCrl(name);
            // A record number of 0 is answered with an empty value, not an error.
            if (crl.record.number == 0) {
              r.out.emplace_back();
              return;
            }
            r.out.emplace_back(
                ObjectRef(std::make_shared<TExCRLInfo>(info, crl.record, std::move(crl.body))));
          },
          std::move(done));
    }
    case kGetCertInfo: {
      std::string name = name_arg(0, "DName");
      return Start(
          member, false, 0,
          [name, &info](TMainCrypto& main, Shared&, Results& r) {
            // Always gives two outputs, signature first and encryption second, each empty when no
            // certificate is found.
            for (CertificateKind kind :
                 {CertificateKind::kSignature, CertificateKind::kEncryption}) {
              const CertInfoRecord record = main.LookupCertificate(name, kind);
              if (record.body_length == 0) {
                r.out.emplace_back();
                continue;
              }
              // Clamping keeps the span inside the serial array: if serial_length exceeds sizeof
              // record.serial, only the array's bytes are formatted.
              const size_t serial = std::min<size_t>(record.serial_length, sizeof record.serial);
              std::string hex = main.HexText(std::span(record.serial, serial));
              r.out.emplace_back(
                  ObjectRef(std::make_shared<TExCertInfo>(info, record, std::move(hex))));
            }
          },
          std::move(done));
    }
    case kAddCRLOffline: {
      Bytes data = bytes_arg(0);
      return Start(
          member, false, data->size(),
          [data](TMainCrypto& main, Shared&, Results&) { main.AddCrl(*data); }, std::move(done));
    }
    case kAddCertOffline: {
      Bytes data = bytes_arg(0);
      return Start(
          member, false, data->size(),
          [data](TMainCrypto& main, Shared&, Results&) { main.AddCertificate(*data); },
          std::move(done));
    }
    case kGetAlgoritm: {
      Bytes data = bytes_arg(0);
      return Start(
          member, true, data->size(),
          [data](TMainCrypto& main, Shared& s, Results& r) {
            const CertInfoRecord record = Worker(main, s.worker).SignerKeyAlgorithm(*data);
            // The algorithm text is the return value, not an output parameter.
            r.result = FieldText(record.key_alg_oid, sizeof record.key_alg_oid);
          },
          std::move(done));
    }
    case kSignDataFd:
    case kVerifySignDataFd:
    case kCryptDataFd:
    case kDecryptDataFd: {
      // Both descriptors are checked before Start; the held byte count is the source file's size.
      auto [source, size] = source_arg(0);
      Descriptor target = target_arg(1);
      std::string to;
      // Only CryptDataFd takes a third argument, the recipient.
      if (dispid == kCryptDataFd) to = name_arg(2, "To");
      return Start(
          member, dispid == kVerifySignDataFd || dispid == kCryptDataFd, size,
          [dispid, source = source, size = size, target, to](TMainCrypto& main, Shared& s,
                                                             Results& r) {
            const std::vector<uint8_t> data = ReadDescriptor(*source, size);
            TChildCrypto& worker = Worker(main, s.worker);
            std::vector<uint8_t> result;
            if (dispid == kSignDataFd) {
              result = worker.Sign(data);
            } else if (dispid == kVerifySignDataFd) {
              std::vector<TSignerInfo> signers;
              result = worker.Verify(data, &signers);
              // The verification report goes to `out`, while the content goes to the target file.
              r.out.emplace_back(VerificationReport(signers));
            } else if (dispid == kCryptDataFd) {
              result = worker.Encrypt(data, to);
            } else {
              result = worker.Decrypt(data);
            }
            // The target is truncated and written only after the crypto step succeeds, so a
            // failure leaves the file as it was.
            WriteDescriptor(*target, result);
          },
          std::move(done));
    }
    // A DISPID that FinishesLater accepts but that has no case here ends as member not found.
    default:
      ThrowMemberNotFound(dispid);
  }
}

void TExCryptoUsage::Start(const char* member, bool convert_errors, uint64_t held, Work work,
                           MemberDone done) {
  // This comes before busy and held bytes change, so a not-ready crypto throws to the caller and
  // leaves the object's state as it was.
  TMainCrypto* main = &ReadyCrypto(member);
  // The input stays in memory until the member ends: it counts among the
  // client's bytes, so that many calls at once cannot hold without bound.
  std::shared_ptr<HeldBytes> held_bytes = held_;
  // If this call throws, busy has not been set yet, so the object stays free for another call.
  if (held_bytes) held_bytes->Change(0, held);
  auto results = std::make_shared<Results>();
  std::shared_ptr<Shared> shared = shared_;
  // The completion keeps only this weak reference, so it does not hold the worker alive after the
  // object is gone.
  std::weak_ptr<Shared> weak = shared_;
  TEventLogging* log = &context_.client_log;
  shared_->busy = true;
  context_.jobs->Run([shared = std::move(shared), main, results,
                      work = std::move(work)] { work(*main, *shared, *results); },
                     [weak, results, member, convert_errors, log, held_bytes, held,
                      done = std::move(done)](std::exception_ptr failure) {
                       // busy is cleared only if the object's Shared still exists.
                       if (std::shared_ptr<Shared> s = weak.lock()) s->busy = false;
                       // The held bytes are given back on both success and failure.
                       if (held_bytes) held_bytes->Change(held, 0);
                       if (!failure) {
                         done.Return(std::move(results->result), std::move(results->out));
                         return;
                       }
                       // The client hears the failure with its number and text; the
                       // members that convert crypto failures also write them down.
                       try {
                         std::rethrow_exception(failure);
                       } catch (const ECryptoException& e) {
                         if (convert_errors) log->Write(kLogErr, std::string("Ошибка ") + e.what());
                         const Error error(e.code(), e.what());
                         done(&error);
                       } catch (const Error& e) {
                         if (convert_errors)
                           log->Write(kLogErr, std::string(member) + ": " + e.what());
                         done(&e);
                       } catch (const std::exception& e) {
                         // Failures of any other kind are always logged, with kErrUnformalized and
                         // the exception's text, whatever convert_errors says.
                         const Error error(kErrUnformalized,
                                           ServiceErrorText(kErrUnformalized) + ": " + e.what());
                         log->Write(kLogErr, std::string(member) + ": " + error.what());
                         done(&error);
                       } catch (...) {
                         const Error error(kErrUnformalized, ServiceErrorText(kErrUnformalized));
                         log->Write(kLogErr, std::string(member) + ": " + error.what());
                         done(&error);
                       }
                     });
}

}  // namespace velt
