// TTrustcliLibrary: libtrustcli.so as the service loads it. The library is
// opened from the program's own folder (never a bare name searched along
// the loader's path, so a planted library elsewhere is never taken), and
// each export is resolved by name the first time an operation needs it, so
// a missing export fails only the operations that use it.
//
// Thread-safe: the main thread, the session thread and the crypto workers
// bind through one instance.
#ifndef VELT_SERVICE_CRYPTO_TRUSTCLI_LIBRARY_H_
#define VELT_SERVICE_CRYPTO_TRUSTCLI_LIBRARY_H_

#include <mutex>
#include <string>
#include <unordered_map>

namespace velt {

// Code of the error raised for a missing export (the procedure-not-found
// error of the original platform, as callers compare it).
inline constexpr int kErrProcedureNotFound = 127;

class TTrustcliLibrary {
 public:
  // Opens `path`, or "libtrustcli.so" beside the running program when it is
  // empty. Throws velt::Error (errno-style code, the loader's text) when
  // the library cannot be opened.
  explicit TTrustcliLibrary(const std::string& path = {});
  ~TTrustcliLibrary();
  TTrustcliLibrary(const TTrustcliLibrary&) = delete;
  TTrustcliLibrary& operator=(const TTrustcliLibrary&) = delete;

  // The export `name` as a function of type `Fn` (e.g. decltype(InitClient)).
  // Throws velt::Error kErrProcedureNotFound naming the export when the
  // library lacks it.
  template <typename Fn>
  Fn* Bind(const char* name) {
    return reinterpret_cast<Fn*>(Resolve(name));
  }

  // The library's file version, four numbers joined by "." (from the
  // versioned file name the library resolves to), or "не определено".
  const std::string& version() const { return version_; }
  const std::string& path() const { return path_; }

 private:
  void* Resolve(const char* name);

  std::string path_;
  std::string version_;
  void* handle_ = nullptr;
  std::mutex mutex_;
  std::unordered_map<std::string, void*> bound_;
};

}  // namespace velt

#endif  // VELT_SERVICE_CRYPTO_TRUSTCLI_LIBRARY_H_
