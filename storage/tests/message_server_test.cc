// libmsgstore.so as a program meets it: loaded by CoCreateInstance from
// beside the test program, without registration and after its own
// DllRegisterServer, with the registry in a temporary directory.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/class_factory.h"
#include "platform/com/error_info.h"
#include "platform/home.h"
#include "platform/registry.h"
#include "platform/text_encoding.h"
#include "storage/message_interfaces.h"
#include "storage/storage_codes.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using ::testing::HasSubstr;

// The library's file name: it is opened from beside the test program, and it is passed to
// CoCreateInstance to load the library without registration.
constexpr char kLibrary[] = "libmsgstore.so";
// The class's key under the classes root; its GUID must match the CLSID value checked under the
// ProgID.
constexpr char kClassKey[] = "CLSID\\{B0AB7AE4-D25E-493B-ACBC-9C5ABE3E6A58}";

class TheMessageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every symbol when the library opens, so an unresolved one fails SetUp
    // instead of a later call.
    library_ = ::dlopen((ExecutableDirectory() + kLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
  }
  void TearDown() override {
    // Skips dlclose when the open failed, since SetUp's ASSERT leaves library_ null.
    if (library_ != nullptr) ::dlclose(library_);
  }

  template <typename F>
  F* Export(const char* name) {
    // dlsym gives null for a missing name; only DllGetClassObject is checked for null before it is
    // called.
    return reinterpret_cast<F*>(::dlsym(library_, name));
  }
  HRESULT Register() { return Export<HRESULT()>("DllRegisterServer")(); }
  HRESULT Unregister() { return Export<HRESULT()>("DllUnregisterServer")(); }
  HRESULT CanUnloadNow() { return Export<HRESULT()>("DllCanUnloadNow")(); }

  // The declaration order matters: the directory exists before VELT_REGISTRY points at it, and on
  // destruction the variable is restored before the directory goes.
  testing::TempDir registry_;
  testing::ScopedEnv registry_env_{"VELT_REGISTRY", registry_.path()};
  void* library_ = nullptr;
};

// A round trip through the object the server made: a Cyrillic sender
// survives as Windows-1251 bytes in the blob, and refusals carry their text
// across the library boundary.
void ExerciseMessage(IVELTMessage* message) {
  const std::vector<uint8_t> body = {1, 2, 3};
  ASSERT_EQ(message->SetMessageBody(body.data(), 3), S_OK);
  ComPtr<IVELTMessageAttr> attr;
  ASSERT_EQ(message->GetMessageAttr(attr.Put()), S_OK);
  ASSERT_EQ(attr->SetMsgSender({"Сидоров", "Банк", "1"}), S_OK);
  ASSERT_EQ(message->SetMessageAttr(attr.get()), S_OK);
  uint32_t size = 0;
  ASSERT_EQ(message->GetMessageBlobSize(&size), S_OK);
  // The buffer is sized from GetMessageBlobSize, so GetMessageBlob gets a length that fits.
  std::vector<uint8_t> blob(size);
  ASSERT_EQ(message->GetMessageBlob(blob.data(), &size), S_OK);
  EXPECT_THAT(std::string(blob.begin(), blob.end()), HasSubstr(Utf8ToCp1251("Сидоров")));

  // A name outside Windows-1251 is refused, and its text reaches this side of the library boundary
  // through GetErrorInfo.
  EXPECT_EQ(attr->SetMsgSender({"Ελένη", "Банк", "1"}), kStorageFailed);
  std::optional<ErrorInfo> info = GetErrorInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_THAT(info->description, HasSubstr("Sender name cannot be stored in Windows-1251"));

  EXPECT_EQ(message->SetMessageBlob(blob.data(), 11), kStorageBlobTooShort);
  info = GetErrorInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->code, kStorageBlobTooShort);
}

TEST_F(TheMessageServer, ServesTheMessageClassWithoutRegistration) {
  ComPtr<IVELTMessage> message;
  // With an empty registry the default lookup fails, while naming the library loads the class
  // directly.
  EXPECT_EQ(CoCreateInstance(kClsidVELTMessage, &message), REGDB_E_CLASSNOTREG);
  ASSERT_EQ(CoCreateInstance(kClsidVELTMessage, &message, kLibrary), S_OK);
  ExerciseMessage(message.get());
}

TEST_F(TheMessageServer, RegistersAndUnregistersTheMessageClass) {
  ASSERT_EQ(Register(), S_OK);
  RegistryKey key(RegistryRoot::kClassesRoot, kClassKey);
  EXPECT_EQ(key.GetString(""), "DS Message class");
  EXPECT_EQ(key.SubKey("InprocServer32").GetString(""), ExecutableDirectory() + kLibrary);
  EXPECT_EQ(key.SubKey("InprocServer32").GetString("ThreadingModel"), "Apartment");
  EXPECT_EQ(key.SubKey("ProgID").GetString(""), "msgstore.VELTMessage");
  EXPECT_EQ(RegistryKey(RegistryRoot::kClassesRoot, "msgstore.VELTMessage\\CLSID").GetString(""),
            "{B0AB7AE4-D25E-493B-ACBC-9C5ABE3E6A58}");

  ComPtr<IVELTMessage> message;
  ASSERT_EQ(CoCreateInstance(kClsidVELTMessage, &message), S_OK);
  ExerciseMessage(message.get());
  // The object is released before the class is unregistered.
  message.reset();

  ASSERT_EQ(Unregister(), S_OK);
  EXPECT_FALSE(key.Exists());
  EXPECT_FALSE(RegistryKey(RegistryRoot::kClassesRoot, "msgstore.VELTMessage").Exists());
  // Once the keys are gone, the lookup fails again, just as it did before registration.
  EXPECT_EQ(CoCreateInstance(kClsidVELTMessage, &message), REGDB_E_CLASSNOTREG);
}

TEST_F(TheMessageServer, AnswersOnlyForItsOwnClasses) {
  auto get_class_object = Export<HRESULT(const GUID&, const GUID&, void**)>("DllGetClassObject");
  ASSERT_NE(get_class_object, nullptr);
  // Set to a non-null value so that the null check afterwards proves a refusal clears the output.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_class_object(GuidLiteral("{00000000-0000-0000-0000-000000000001}"),
                             IClassFactory::kIid, &out),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(get_class_object(kClsidVELTMessage, IClassFactory::kIid, factory.PutVoid()), S_OK);
  ComPtr<IVELTMessage> message;
  EXPECT_EQ(factory->CreateInstance(nullptr, IVELTMessage::kIid, message.PutVoid()), S_OK);
  ComPtr<IVELTMessageAttr> wrong;
  // The factory makes only the message interface; asking it for the attribute interface gives
  // E_NOINTERFACE.
  EXPECT_EQ(factory->CreateInstance(nullptr, IVELTMessageAttr::kIid, wrong.PutVoid()),
            E_NOINTERFACE);
}

TEST_F(TheMessageServer, CanUnloadOnlyWhenNoObjectIsAlive) {
  ComPtr<IVELTMessage> message;
  ASSERT_EQ(CoCreateInstance(kClsidVELTMessage, &message, kLibrary), S_OK);
  // S_FALSE while a created object is alive, and S_OK once it has been released.
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  message.reset();
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(TheMessageServer, ExportsNothingButItsEntryPoints) {
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                           "DllUnregisterServer", "VeltComShareErrorInfo"}) {
    EXPECT_NE(::dlsym(library_, name), nullptr) << name;
  }
  // The library's own copy of the platform layer stays inside it.
  EXPECT_EQ(::dlsym(library_, "_ZN4velt13HomeDirectoryB5cxx11Ev"), nullptr);
}

}  // namespace
}  // namespace velt
