// A small PKI made by veltca in a temporary folder, under a temporary home
// and registry: a root CA "C=KZ;O=Bank;CN=Root", participants issued by it
// (their own certificates numbered by their key digest, as the store finds
// an owner's certificate), the root's CRL, and a store folder tree that
// Fill puts them into.
#ifndef VELT_TRUSTCLI_TESTS_PKI_WORLD_H_
#define VELT_TRUSTCLI_TESTS_PKI_WORLD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt::trustcli::testing {

using Bytes = std::vector<uint8_t>;

inline constexpr char kRootName[] = "C=KZ;O=Bank;CN=Root";

class PkiWorld {
 public:
  PkiWorld();

  std::string At(const std::string& name) const { return dir_.path() + "/" + name; }
  Bytes Der(const std::string& name) const;
  // Runs veltca; EXPECTs exit status 0.
  void Veltca(const std::vector<std::string>& args) const;
  // A participant "C=KZ;O=Bank;CN=<name>" issued by `issuer` ("root" or
  // another CA made here): <name>.key and <name>.cer. An owner's own
  // certificate is numbered by its key digest; others by `serial`.
  void Participant(const std::string& name, const std::string& serial,
                   const std::string& issuer = "root", const std::vector<std::string>& extra = {},
                   bool own = true) const;
  // A CRL of `issuer` into <out>.
  void Crl(const std::string& issuer, const std::string& number, const std::string& out,
           const std::vector<std::string>& extra = {}) const;

  // The store root of the participant tests, and its folders filled
  // through libcertkit.so: the root into ROOT, `owner`'s certificate into
  // MY, `crl` into CA (each skipped when empty).
  std::string StorePath(const std::string& store = "store") const { return At(store); }
  void Fill(const std::string& owner, const std::string& crl,
            const std::string& store = "store") const;
  void AddToFolder(const std::string& store, const std::string& folder, const std::string& kind,
                   const Bytes& der, const std::string& name = "") const;
  // Participants `names` each with a signature and a key-exchange
  // certificate numbered by key digest, the root's CRL revoking both of
  // `revoked` (when given), and a store "st-<name>" each: the root in ROOT,
  // its own two certificates in MY, the CRL in CA and LOCAL, the others'
  // certificates in LOCAL.
  void MakeParticipantStores(const std::vector<std::string>& names,
                             const std::string& revoked = "") const;
  // Sets the key container of `name` as the library's container key.
  Bytes Key(const std::string& name) const { return Der(name + ".key"); }
  const std::string& home() const { return home_.path(); }

 private:
  ::velt::testing::TempDir home_, registry_, dir_;
  ::velt::testing::ScopedEnv home_env_, registry_env_;
};

}  // namespace velt::trustcli::testing

#endif  // VELT_TRUSTCLI_TESTS_PKI_WORLD_H_
