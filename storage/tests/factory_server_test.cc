// The storage factory as the delivery service meets it: created by class
// identifier through CoCreateInstance from libmsgstore.so beside the test
// program (unregistered, then registered), and driven only through the
// interfaces, with messages made by the library itself.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/com_object.h"
#include "platform/com/error_info.h"
#include "platform/registry.h"
#include "storage/message_interfaces.h"
#include "storage/storage_codes.h"
#include "storage/storage_interfaces.h"
#include "testing/scoped_env.h"
#include "testing/storage_checks.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace velt {
namespace {

using ::testing::ElementsAre;

constexpr char kLibrary[] = "libmsgstore.so";

class TheFactoryServer : public ::testing::Test {
 protected:
  testing::TempDir registry_;
  testing::ScopedEnv registry_env_{"VELT_REGISTRY", registry_.path()};
  testing::TempDir base_;
};

TEST_F(TheFactoryServer, IsCreatedByClassIdentifierAndRunsAQueue) {
  ComPtr<IQueueStorageFactory> factory;
  ASSERT_EQ(CoCreateInstance(kClsidQueueStorageFactory, &factory, kLibrary), S_OK);
  const std::vector<StorageParam> params = {StorageParam(base_.path())};
  ASSERT_EQ(factory->CreateStorage(0, "Client", params), S_OK);
  EXPECT_EQ(factory->CreateStorage(0, "Client", params), kStorageAlreadyExists);
  EXPECT_EQ(factory->CreateStorage(7, "Client", params), kStorageInvalidType);
  EXPECT_EQ(GetErrorInfo()->description, "Invalid Storage type");

  ComPtr<IQueueStorage> storage;
  ASSERT_EQ(factory->OpenStorage(0, "Client", params, storage.Put()), S_OK);
  std::string tid;
  ASSERT_EQ(storage->CreateQueue("OutQueue", &tid), S_OK);
  ASSERT_EQ(storage->Commit(tid), S_OK);
  ComPtr<IMsgQueue> queue;
  ASSERT_EQ(storage->OpenQueue("OutQueue", queue.Put()), S_OK);
  auto listener = MakeComObject<testing::RecordingListener>();
  ASSERT_EQ(queue->Advise(listener.get()), S_OK);

  ComPtr<IVELTMessage> message;
  ASSERT_EQ(queue->CreateMessage(message.Put()), S_OK);
  ComPtr<IVELTMessageAttr> attr;
  ASSERT_EQ(message->GetMessageAttr(attr.Put()), S_OK);
  std::string id;
  ASSERT_EQ(attr->GetMsgUUID(&id), S_OK);
  ASSERT_EQ(message->SetMessageAttr(attr.get()), S_OK);
  ASSERT_EQ(queue->PutMessage(message.get(), &tid), S_OK);
  ASSERT_EQ(queue->Commit(tid), S_OK);

  EXPECT_TRUE(testing::WaitUntil([&] { return listener->calls() > 0; }, std::chrono::seconds(5)));
  EXPECT_THAT(listener->ids(), ElementsAre(id));
  ASSERT_EQ(queue->Unadvise(listener.get()), S_OK);

  ComPtr<IQueueNavigator> nav;
  ASSERT_EQ(queue.As(&nav), S_OK);
  std::string first;
  ASSERT_EQ(nav->MoveFirst(&first), S_OK);
  EXPECT_EQ(first, id);
  ComPtr<IVELTMessage> read;
  EXPECT_EQ(queue->GetMessage(id, read.Put()), S_OK);
}

TEST_F(TheFactoryServer, IsRegisteredUnderItsNames) {
  ComPtr<IQueueStorageFactory> factory;
  ASSERT_EQ(CoCreateInstance(kClsidQueueStorageFactory, &factory, kLibrary), S_OK);
  // The library is loaded now; its DllRegisterServer writes the class keys.
  using RegisterFn = HRESULT();
  void* library = ::dlopen((InprocServerPath(kLibrary)).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  ASSERT_EQ(reinterpret_cast<RegisterFn*>(::dlsym(library, "DllRegisterServer"))(), S_OK);
  ::dlclose(library);

  RegistryKey clsid(RegistryRoot::kClassesRoot, "CLSID\\{0E6FD616-00B8-463C-99E5-765FE71109FA}");
  EXPECT_EQ(clsid.GetString(""), "DS Queue Storage Factory");
  EXPECT_EQ(clsid.SubKey("ProgID").GetString(""), "msgstore.QueueStorageFactory");
  EXPECT_EQ(clsid.SubKey("InprocServer32").GetString("ThreadingModel"), "Apartment");

  // Registered, it is found through the registry without a fallback name.
  ComPtr<IQueueStorageFactory> again;
  EXPECT_EQ(CoCreateInstance(kClsidQueueStorageFactory, &again), S_OK);
}

// The library's log is there as soon as the library is loaded, before any
// object exists. Checked in a fresh process (the death-test child, run with
// a home and a registry of its own, which it removes), since a loaded
// library stays loaded.
TEST(TheStorageLibrary, CreatesItsLogWhenLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::filesystem::path home = std::getenv("VELT_HOME");
        const std::filesystem::path dir = home / "Logs" / "msgstore";
        int code = 0;
        if (std::filesystem::exists(dir)) {
          std::fputs("the log existed before the library was loaded\n", stderr);
          code = 2;
        } else if (::dlopen(InprocServerPath(kLibrary).c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
          std::fputs("cannot load the library\n", stderr);
          code = 3;
        } else {
          int logs = 0;
          std::error_code ec;
          for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.path().extension() == ".log") ++logs;
          }
          if (logs != 1) {
            std::fprintf(stderr, "%d log files in %s\n", logs, dir.c_str());
            code = 4;
          }
        }
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
        std::filesystem::remove_all(std::getenv("VELT_REGISTRY"), ignored);
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velt
