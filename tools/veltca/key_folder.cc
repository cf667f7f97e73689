/*
 * Builds a key folder from files veltca wrote. It checks the options, creates the folder with mode
 * 0700, and copies the key container into it as a 0600 file that must not already exist. It then
 * fills four stores through the certkit library. Each FolderStore opens one store subfolder, takes
 * a run of additions, and is destroyed at the end of its block, so its store and context close
 * before the next store opens. Every library call goes through Check, which turns a nonzero result
 * into an Error carrying that code and the step's name.
 */
#include "tools/veltca/key_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "tools/veltca/certkit_api.h"
#include "tools/veltca/x509_writer.h"

namespace velt::ca {
namespace {

constexpr char kDefaultContainerFile[] = "YVS94425.bin";
constexpr int kFileCarrier = 3;
constexpr uint32_t kRegistryLoad = 25;
constexpr uint32_t kVerifyContext = 0xF0000000;

// The Error keeps the library's result as its code; main reports it with status 1, not as a usage
// mistake.
void Check(int result, const std::string& step) {
  if (result != 0) throw Error(result, step + " failed with code " + std::to_string(result));
}

// Copies the whole file into a byte buffer, because the library calls take a pointer and a length.
Bytes ReadDer(const std::string& path) {
  const std::string s = ReadFile(path);
  return Bytes(s.begin(), s.end());
}

// A private folder: the key container lives here, and the stores beside it
// decide whom the service trusts.
void MakePrivateFolder(const std::string& path) {
  // An existing folder is accepted, and chmod then forces it to 0700. mkdir's mode applies only
  // when it creates the folder, and the umask can narrow it further.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) ThrowErrno("cannot create", path);
  if (::chmod(path.c_str(), 0700) != 0) ThrowErrno("cannot set the mode of", path);
}

// One store folder of the key folder, open through the library.
class FolderStore {
 public:
  // The folder must exist and be private before the store is placed on it. The context is opened
  // with no container name, then the store is opened on that context and pointed at the folder
  // path.
  FolderStore(const std::string& keys, const std::string& folder) {
    const CertkitApi& ck = Certkit();
    MakePrivateFolder(JoinPath(keys, folder));
    Check(ck.OpenContext(&prov_, "", kRegistryLoad, 0, kVerifyContext, nullptr, nullptr, nullptr),
          "opening the provider");
    Check(ck.OpenStore(kFileCarrier, prov_, 0, 0, 0, &store_), "opening the store " + folder);
    const std::string path = JoinPath(keys, folder);
    Check(ck.SetStoreProperty(store_, 0, path.c_str(), folder.c_str(), nullptr, nullptr),
          "placing the store " + folder);
  }
  // Closes the store before the context it was opened with; each is closed only if it was opened.
  ~FolderStore() {
    const CertkitApi& ck = Certkit();
    if (store_ != nullptr) ck.CloseStore(&store_);
    if (prov_ != 0) ck.CloseContext(&prov_);
  }
  // Copying is deleted so that two objects can never close the same store and context.
  FolderStore(const FolderStore&) = delete;
  FolderStore& operator=(const FolderStore&) = delete;

  // The library fills two name buffers and only the second is returned. AddAuthority files a CA
  // certificate under it, and SetOwner names the owner with it.
  std::string Subject(const Bytes& der) {
    char common_name[CERTKIT_NAME_FIELD] = {}, name[CERTKIT_NAME_FIELD] = {};
    Check(Certkit().GetCertSubjectInfo(store_, der.data(), static_cast<uint32_t>(der.size()),
                                       common_name, name),
          "reading a certificate's subject");
    return name;
  }
  std::string CrlIssuer(const Bytes& der) {
    char name[CERTKIT_NAME_FIELD] = {};
    Check(Certkit().GetCRLIssuerInfo(store_, der.data(), static_cast<uint32_t>(der.size()), name),
          "reading a CRL's issuer");
    return name;
  }
  void AddAuthority(const std::string& file) {
    const Bytes der = ReadDer(file);
    Check(Certkit().AddCACertificate(store_, Subject(der).c_str(), der.data(),
                                     static_cast<uint32_t>(der.size())),
          "adding " + file);
  }
  void AddCertificate(const std::string& file) {
    const Bytes der = ReadDer(file);
    Check(Certkit().AddCertificate(store_, der.data(), static_cast<uint32_t>(der.size())),
          "adding " + file);
  }
  // The store-wide owner entry, by which the library names its owner.
  void SetOwner(const std::string& certificate_file) {
    // The owner is named from the subject of the first --cert, before any certificate is added to
    // MY.
    const std::string owner = Subject(ReadDer(certificate_file));
    Check(Certkit().CreateUserStore(store_, owner.c_str()), "naming the owner " + owner);
  }
  void AddCrl(const std::string& file) {
    const Bytes der = ReadDer(file);
    Check(Certkit().AddCRL(store_, CrlIssuer(der).c_str(), der.data(),
                           static_cast<uint32_t>(der.size())),
          "adding " + file);
  }

 private:
  CertkitProv prov_ = 0;
  CertkitStore store_ = nullptr;
};

}  // namespace

void KeyFolder(const Options& o) {
  const std::string out = o.Required("out");
  const std::string key = o.Required("key");
  const std::string container = o.Value("container-file").value_or(kDefaultContainerFile);
  // Example: "x.key" fails the suffix test and "../x.bin" the slash test. ".bin" fails the length
  // test, since at least one character must come before the suffix.
  if (container.find('/') != std::string::npos || container.size() < 5 ||
      container.compare(container.size() - 4, 4, ".bin") != 0) {
    throw UsageError("--container-file must be a file name ending in .bin");
  }
  // These usage checks run before anything is created, so a rejected command leaves no folder
  // behind.
  if (o.All("root").empty()) throw UsageError("give at least one --root");
  if (o.All("cert").empty()) throw UsageError("give the owner's certificates with --cert");
  MakePrivateFolder(out);
  const std::string container_path = JoinPath(out, container);
  // An existing container is never overwritten. This is an Error (status 1), not a usage mistake,
  // so running twice on one folder fails.
  if (FileExists(container_path))
    throw Error(EEXIST, "the key folder has a key: " + container_path);
  const Bytes key_bytes = ReadDer(key);
  WriteFileAtomically(container_path, key_bytes, 0600);
  // ARCH is only created, never opened as a store.
  MakePrivateFolder(JoinPath(out, "ARCH"));
  {
    FolderStore root(out, "ROOT");
    for (const std::string& f : o.All("root")) root.AddAuthority(f);
  }
  {
    FolderStore ca(out, "CA");
    for (const std::string& f : o.All("ca")) ca.AddAuthority(f);
    // The same CRLs go into CA here and into LOCAL below.
    for (const std::string& f : o.All("crl")) ca.AddCrl(f);
  }
  {
    FolderStore my(out, "MY");
    // front() has an element because an empty --cert list was rejected above.
    my.SetOwner(o.All("cert").front());
    for (const std::string& f : o.All("cert")) my.AddCertificate(f);
  }
  {
    FolderStore local(out, "LOCAL");
    for (const std::string& f : o.All("crl")) local.AddCrl(f);
    for (const std::string& f : o.All("peer")) local.AddCertificate(f);
  }
  // The counts are of the options given, not read back from the stores.
  std::printf("key folder: %s (container %s, %zu own, %zu peer certificates, %zu CRLs)\n",
              out.c_str(), container.c_str(), o.All("cert").size(), o.All("peer").size(),
              o.All("crl").size());
}

}  // namespace velt::ca
