/*
 * Tests the in-process COM layer: GUID text and generation, HRESULT classification, reference
 * counting and QueryInterface of ComObject, ComPtr ownership, per-thread error info, the ComGuard
 * that maps exceptions to HRESULTs, and activation of the test server library. The Activation
 * fixture points VELT_REGISTRY at a temporary directory of its own for each test. Because
 * GetErrorInfo removes what it returns, tests take it right after each failing call, so a later
 * assertion never reads a leftover description.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/class_factory.h"
#include "platform/com/com_guard.h"
#include "platform/com/com_object.h"
#include "platform/com/com_ptr.h"
#include "platform/com/error_info.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/registration.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/registry.h"
#include "platform/tests/com_test_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velt {
namespace {

using testing::ICounter;
using testing::IResettableCounter;
using testing::kAbsentClsid;
using testing::kCounterClsid;
using testing::kCounterFailure;

// --- GUID ---

TEST(AGuid, RoundTripsItsRegistryTextInUpperCase) {
  // Each input is paired with the text GuidToString must give back; lower-case hex is accepted but
  // written back in upper case.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{00000000-0000-0000-C000-000000000046}", "{00000000-0000-0000-C000-000000000046}"},
      {"{b0ab7ae4-d25e-493b-acbc-9c5abe3e6a58}", "{B0AB7AE4-D25E-493B-ACBC-9C5ABE3E6A58}"},
      {"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}", "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
  };
  for (const auto& c : cases) {
    std::optional<GUID> g = ParseGuid(c.in);
    ASSERT_TRUE(g.has_value()) << c.in;
    EXPECT_EQ(GuidToString(*g), c.out);
  }
  // GuidLiteral is constexpr, so these static_asserts check at compile time that the first three
  // hyphen groups fill data1 to data3 and the rest fills data4 byte by byte, AC first and 58 last.
  constexpr GUID kB0 = GuidLiteral("{B0AB7AE4-D25E-493B-ACBC-9C5ABE3E6A58}");
  static_assert(kB0.data1 == 0xB0AB7AE4 && kB0.data2 == 0xD25E && kB0.data3 == 0x493B);
  static_assert(kB0.data4[0] == 0xAC && kB0.data4[7] == 0x58);
}

TEST(AGuid, RefusesMalformedTexts) {
  // Each text breaks exactly one rule of the braced 8-4-4-4-12 form, and `why` names that rule in
  // the failure message.
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"B0AB7AE4-D25E-493B-ACBC-9C5ABE3E6A58", "no braces"},
      {"{B0AB7AE4-D25E-493B-ACBC-9C5ABE3E6A5}", "one digit short"},
      {"{B0AB7AE4-D25E-493B-ACBC-9C5ABE3E6A588}", "one digit long"},
      {"(B0AB7AE4-D25E-493B-ACBC-9C5ABE3E6A58)", "wrong brackets"},
      {"{B0AB7AE4D-25E-493B-ACBC-9C5ABE3E6A58}", "hyphen moved"},
      {"{B0AB7AE4-D25E-493B-ACBC-9C5ABE3E6A5G}", "non-hex digit"},
      {"{B0AB7AE4-D25E-493B-ACBC-9C5ABE3E6A 8}", "blank inside"},
      {"{B0AB7AE4_D25E-493B-ACBC-9C5ABE3E6A58}", "underscore for hyphen"},
      {"{+0AB7AE4-D25E-493B-ACBC-9C5ABE3E6A58}", "sign"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseGuid(c.text).has_value()) << c.why;
}

TEST(AGuid, NewGuidsAreDistinctVersion4) {
  std::unordered_set<GUID> seen;
  for (int i = 0; i < 1000; ++i) {
    GUID g = NewGuid();
    // The top four bits of data3 must hold version 4, and the top two bits of data4[0] the variant
    // bits 10, which is 2 after the shift.
    EXPECT_EQ(g.data3 >> 12, 4);
    EXPECT_EQ(g.data4[0] >> 6, 2);
    // A repeat makes insert return false; a thousand draws is only a duplicate check.
    EXPECT_TRUE(seen.insert(g).second);
    EXPECT_EQ(ParseGuid(GuidToString(g)), g);
  }
  // The value-initialized GUID is null, and ordering weighs data1 above the last byte.
  EXPECT_TRUE(GUID{}.IsNull());
  EXPECT_LT(GuidLiteral("{00000000-0000-0000-0000-000000000001}"),
            GuidLiteral("{00000001-0000-0000-0000-000000000000}"));
}

// S_FALSE counts as success; the cases that fail all have the top bit set, including the test
// server's own code.
TEST(AnHResult, TellsSuccessFromFailure) {
  struct Case {
    HRESULT hr;
    bool failed;
  } cases[] = {{S_OK, false},          {S_FALSE, false},      {E_FAIL, true},
               {E_NOTIMPL, true},      {E_OUTOFMEMORY, true}, {REGDB_E_CLASSNOTREG, true},
               {kCounterFailure, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(FAILED(c.hr), c.failed) << HResultHex(c.hr);
    EXPECT_EQ(SUCCEEDED(c.hr), !c.failed) << HResultHex(c.hr);
  }
  EXPECT_EQ(HResultHex(E_FAIL), "0x80004005");
  EXPECT_EQ(static_cast<uint32_t>(kCounterFailure), 0x80040401u);
}

// --- Objects, reference counts, QueryInterface ---

class IAlpha : public IUnknown {
 public:
  static constexpr GUID kIid = GuidLiteral("{83D2836D-B04C-41CA-8E2B-9BD42DE814E4}");
  virtual int Alpha() = 0;

 protected:
  ~IAlpha() = default;
};

// Implements IAlpha and IResettableCounter, which brings ICounter as its base; only Alpha does
// work, and the counter methods return fixed codes.
class TThing final : public ComObject<IAlpha, IResettableCounter> {
 public:
  // The destructor sets a flag owned by the test, so the test sees exactly when the last Release
  // deleted the object; the flag must outlive the object.
  explicit TThing(bool* destroyed) : destroyed_(destroyed) {}
  ~TThing() override { *destroyed_ = true; }
  int Alpha() override { return 1; }
  HRESULT Add(int32_t, int32_t*) override { return E_NOTIMPL; }
  HRESULT Fail(int32_t) override { return E_FAIL; }
  HRESULT Reset() override { return S_OK; }

 private:
  bool* destroyed_;
};

TEST(AComObject, CountsReferencesAndDiesOnTheLastRelease) {
  bool destroyed = false;
  // Each live object adds one to the module lock count, so the test compares with the count taken
  // before rather than with zero.
  long before = ComModule::LockCount();
  {
    ComPtr<TThing> thing = MakeComObject<TThing>(&destroyed);
    EXPECT_EQ(ComModule::LockCount(), before + 1);
    // The pointer from MakeComObject holds the first reference, so AddRef reports 2 and Release
    // brings it back to 1.
    EXPECT_EQ(thing->AddRef(), 2u);
    EXPECT_EQ(thing->Release(), 1u);
    ComPtr<IAlpha> alpha = thing;  // a copy holds its own reference
    // Dropping the original leaves alpha as the only holder, so the object lives until the block
    // ends.
    thing = nullptr;
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(alpha->Alpha(), 1);
  }
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(ComModule::LockCount(), before);
}

TEST(AComObject, KeepsItsCountUnderConcurrentAddRefAndRelease) {
  bool destroyed = false;
  ComPtr<TThing> thing = MakeComObject<TThing>(&destroyed);
  std::vector<std::thread> threads;
  // Four threads each copy and drop the pointer 20000 times; a count that lost any of these racing
  // updates would end off by some amount.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ComPtr<TThing> copy = thing;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(destroyed);
  // Once all copies are gone the count must be exactly one again, which AddRef proves by returning
  // 2.
  EXPECT_EQ(thing->AddRef(), 2u);
  thing->Release();
  thing = nullptr;
  EXPECT_TRUE(destroyed);
}

TEST(AComObject, AnswersQueryInterfaceForItsInterfacesAndTheirBases) {
  bool destroyed = false;
  ComPtr<TThing> thing = MakeComObject<TThing>(&destroyed);
  ComPtr<IUnknown> unknown_from_alpha, unknown_from_counter;
  ComPtr<IAlpha> alpha;
  ComPtr<ICounter> counter;
  ComPtr<IResettableCounter> resettable;
  ASSERT_EQ(thing.As(&alpha), S_OK);
  ASSERT_EQ(alpha.As(&counter), S_OK);  // the base of a listed interface
  ASSERT_EQ(counter.As(&resettable), S_OK);
  // Both pointers must name the same ICounter subobject.
  EXPECT_EQ(static_cast<ICounter*>(resettable.get()), counter.get());
  // IUnknown is one pointer whichever interface it is asked from: identity.
  ASSERT_EQ(alpha.As(&unknown_from_alpha), S_OK);
  ASSERT_EQ(counter.As(&unknown_from_counter), S_OK);
  EXPECT_EQ(unknown_from_alpha.get(), unknown_from_counter.get());

  // out starts as a non-null marker so the test can see that a refused query writes null into it.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(thing->QueryInterface(IClassFactory::kIid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(thing->QueryInterface(IAlpha::kIid, nullptr), E_POINTER);
  // Every successful query above added one reference, all released again.
  alpha = nullptr;
  counter = nullptr;
  resettable = nullptr;
  unknown_from_alpha = nullptr;
  unknown_from_counter = nullptr;
  EXPECT_EQ(thing->AddRef(), 2u);
  thing->Release();
}

TEST(AComPtr, AttachesDetachesAndMoves) {
  bool destroyed = false;
  TThing* raw = MakeComObject<TThing>(&destroyed).Detach();  // count 1, ours
  ComPtr<TThing> a;
  // Attach takes over the one detached reference without adding another, so a single reset at the
  // end destroys the object.
  a.Attach(raw);
  ComPtr<TThing> b = std::move(a);
  // A moved-from ComPtr is empty, and moving into a pointer to a base interface keeps the same
  // single reference.
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  ComPtr<IAlpha> c(std::move(b));
  EXPECT_FALSE(destroyed);
  c.reset();
  EXPECT_TRUE(destroyed);
  ComPtr<IAlpha> empty;
  ComPtr<ICounter> none;
  // Querying through an empty ComPtr returns E_POINTER.
  EXPECT_EQ(empty.As(&none), E_POINTER);
}

// --- Error info and the guard ---

TEST(ErrorInfoOfAThread, IsTakenOnceAndInvisibleToOtherThreads) {
  // The thread started here sees no error info although this thread has some set; PeekErrorInfo
  // reads it without taking it.
  SetErrorInfo("broken", "unit", E_FAIL);
  std::optional<ErrorInfo> other;
  std::thread([&] { other = GetErrorInfo(); }).join();
  EXPECT_FALSE(other.has_value());
  ASSERT_TRUE(PeekErrorInfo().has_value());
  std::optional<ErrorInfo> mine = GetErrorInfo();
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->description, "broken");
  EXPECT_EQ(mine->source, "unit");
  EXPECT_EQ(mine->code, E_FAIL);
  // The second take finds nothing left.
  EXPECT_FALSE(GetErrorInfo().has_value());
}

TEST(TheComGuard, TurnsEachKindOfExceptionIntoAnHResultWithErrorInfo) {
  struct Case {
    std::function<void()> body;
    HRESULT want;
    const char* description;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, E_OUTOFMEMORY, "out of memory"},
      {[] { throw Error(static_cast<uint32_t>(kCounterFailure), "queue gone"); }, kCounterFailure,
       "queue gone"},
      {[] { throw Error(static_cast<int32_t>(E_INVALIDARG), "negative form"); }, E_INVALIDARG,
       "negative form"},
      {[] { throw Error(1031, "no space"); }, E_FAIL, "no space"},
      {[] { throw Error(S_FALSE, "success code"); }, E_FAIL, "success code"},
      {[] { throw std::runtime_error("plain"); }, E_FAIL, "plain"},
      {[] { throw 7; }, E_UNEXPECTED, "unknown exception"},
  };
  // 1031 and S_FALSE both come back as E_FAIL, since only a code with the top bit set passes
  // through unchanged, whether given signed or unsigned. Other std exceptions keep their what()
  // text, and anything else gets E_UNEXPECTED with a fixed text.
  for (const auto& c : cases) {
    EXPECT_EQ(ComGuard("unit.Source", c.body), c.want) << c.description;
    // Taking the info here leaves none behind for the next case.
    std::optional<ErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info.has_value()) << c.description;
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->source, "unit.Source");
    EXPECT_EQ(info->code, c.want);
  }
}

TEST(TheComGuard, PassesResultsThroughAndClearsStaleErrorInfo) {
  // The planted info is gone even after a body that succeeds, and an HRESULT the body returns is
  // passed through, success or failure.
  SetErrorInfo("stale", "old", E_FAIL);
  EXPECT_EQ(ComGuard("s", [] {}), S_OK);
  EXPECT_FALSE(PeekErrorInfo().has_value());
  EXPECT_EQ(ComGuard("s", [] { return S_FALSE; }), S_FALSE);
  EXPECT_EQ(ComGuard("s", [] { return E_NOTIMPL; }), E_NOTIMPL);
}

TEST(TheComGuard, GivesEachKindOfExceptionTheResultOfTheBoundarysMapping) {
  // The fields give, in order, the result for out of memory, a function of an Error's code, the
  // result for other std exceptions and the one for anything else; the function adds 100, so
  // Error(2) yields 102.
  static constexpr HResultMapping kMapping = {
      11, [](int64_t code) noexcept { return static_cast<HRESULT>(code + 100); }, 13, 14};
  struct Case {
    std::function<void()> body;
    HRESULT want;
    const char* description;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, 11, "out of memory"},
      {[] { throw Error(2, "two"); }, 102, "two"},
      {[] { throw std::runtime_error("plain"); }, 13, "plain"},
      {[] { throw 7; }, 14, "unknown exception"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComGuard(kMapping, "unit.Mapped", c.body), c.want) << c.description;
    std::optional<ErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info.has_value()) << c.description;
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->source, "unit.Mapped");
    EXPECT_EQ(info->code, c.want);
  }
}

TEST(CheckHResult, ThrowsTheErrorInfoDescriptionOrAPlainText) {
  // S_FALSE is a success, so nothing is thrown.
  EXPECT_NO_THROW(CheckHResult(S_FALSE, "x"));
  // With error info set, the thrown Error uses its description as what() and keeps the failing
  // HRESULT as its code.
  SetErrorInfo("the store said no", "store", kCounterFailure);
  try {
    CheckHResult(kCounterFailure, "Put");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(FailureHResult(e.code()), kCounterFailure);
    EXPECT_STREQ(e.what(), "the store said no");
  }
  // Here the text is built instead from the operation name and the code in hex.
  try {
    CheckHResult(E_FAIL, "Put");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Put failed (0x80004005)");
  }
}

// --- Activation of the test server ---

class Activation : public ::testing::Test {
 protected:
  // The server library is expected in the test executable's directory.
  static std::string ServerPath() { return ExecutableDirectory() + "libcom_test_server.so"; }

  // The server library's own export.
  template <typename F>
  static F ServerExport(const char* name) {
    // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than at a
    // later call.
    void* library = ::dlopen(ServerPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << ::dlerror();
    // A missing export gives a null pointer, which the tests assert against.
    return reinterpret_cast<F>(::dlsym(library, name));
  }

  // Registers only the class, a description and a library name.
  static void Register(const GUID& clsid, const std::string& library) {
    RegisterInprocServer({.clsid = clsid, .description = "test", .library = library});
  }

  // Takes the thread's error info for failure messages, or a fixed text when there is none.
  static std::string ErrorText() {
    std::optional<ErrorInfo> info = GetErrorInfo();
    return info ? info->description : "<no error info>";
  }

  testing::TempDir registry_;
  // Declared after registry_ so the directory exists before the variable names it, and the
  // variable is restored before the directory goes away.
  testing::ScopedEnv registry_env_{"VELT_REGISTRY", registry_.path()};
};

TEST_F(Activation, CreatesARegisteredClassThroughItsOwnRegistration) {
  // Drives the server's own registration exports as an installer would.
  auto register_server = ServerExport<HRESULT (*)()>("DllRegisterServer");
  auto unregister_server = ServerExport<HRESULT (*)()>("DllUnregisterServer");
  ASSERT_NE(register_server, nullptr);
  ASSERT_EQ(register_server(), S_OK) << ErrorText();

  std::string clsid_key = "CLSID\\" + GuidToString(kCounterClsid);
  RegistryKey server(RegistryRoot::kClassesRoot, clsid_key + "\\InprocServer32");
  // The default value of InprocServer32 is the full path the server found for itself.
  EXPECT_EQ(server.GetString(""), ServerPath());
  EXPECT_EQ(server.GetString("ThreadingModel"), "Both");
  EXPECT_EQ(RegistryKey(RegistryRoot::kClassesRoot, clsid_key).GetString(""), "COM test counter");
  // The versioned ProgID maps back to the CLSID, and CurVer of the version-independent ProgID
  // names the versioned one.
  EXPECT_EQ(RegistryKey(RegistryRoot::kClassesRoot, "comtest.Counter.1\\CLSID").GetString(""),
            GuidToString(kCounterClsid));
  EXPECT_EQ(RegistryKey(RegistryRoot::kClassesRoot, "comtest.Counter\\CurVer").GetString(""),
            "comtest.Counter.1");

  ComPtr<ICounter> counter;
  ASSERT_EQ(CoCreateInstance(kCounterClsid, &counter), S_OK) << ErrorText();
  int32_t total = 0;
  // The total carries across calls: 5 then -2 gives 3, and after Reset adding 1 gives 1.
  EXPECT_EQ(counter->Add(5, &total), S_OK);
  EXPECT_EQ(counter->Add(-2, &total), S_OK);
  EXPECT_EQ(total, 3);
  ComPtr<IResettableCounter> resettable;
  ASSERT_EQ(counter.As(&resettable), S_OK);
  EXPECT_EQ(resettable->Reset(), S_OK);
  EXPECT_EQ(counter->Add(1, &total), S_OK);
  EXPECT_EQ(total, 1);

  // Unregistering removes the CLSID key and both ProgID keys, after which activation reports the
  // class as not registered.
  ASSERT_EQ(unregister_server(), S_OK) << ErrorText();
  EXPECT_FALSE(RegistryKey(RegistryRoot::kClassesRoot, clsid_key).Exists());
  EXPECT_FALSE(RegistryKey(RegistryRoot::kClassesRoot, "comtest.Counter.1").Exists());
  EXPECT_FALSE(RegistryKey(RegistryRoot::kClassesRoot, "comtest.Counter").Exists());
  EXPECT_EQ(CoCreateInstance(kCounterClsid, &counter), REGDB_E_CLASSNOTREG);
}

TEST_F(Activation, FindsABareRegisteredNameBesideTheExecutable) {
  Register(kCounterClsid, "libcom_test_server.so");
  ComPtr<ICounter> counter;
  ASSERT_EQ(CoCreateInstance(kCounterClsid, &counter), S_OK) << ErrorText();
  int32_t total = 0;
  EXPECT_EQ(counter->Add(2, &total), S_OK);
  EXPECT_EQ(total, 2);
  // A relative name with backslashes becomes a path under the executable directory with forward
  // slashes; an absolute path is kept as it is.
  EXPECT_EQ(InprocServerPath("sub\\lib.so"), ExecutableDirectory() + "sub/lib.so");
  EXPECT_EQ(InprocServerPath("/opt/lib.so"), "/opt/lib.so");
}

TEST_F(Activation, UsesTheFallbackLibraryForAnUnregisteredClass) {
  ComPtr<ICounter> counter;
  // With nothing registered, the library named by the third argument is loaded instead, and the
  // last check shows nothing was written to the registry.
  ASSERT_EQ(CoCreateInstance(kCounterClsid, &counter, "libcom_test_server.so"), S_OK)
      << ErrorText();
  int32_t total = 0;
  EXPECT_EQ(counter->Add(7, &total), S_OK);
  EXPECT_EQ(total, 7);
  EXPECT_FALSE(RegistryKey(RegistryRoot::kClassesRoot, "CLSID").Exists());
}

TEST_F(Activation, ReportsEachWayOfFailingWithErrorInfo) {
  // One CLSID for each way to fail: registered but not served by the library, registered to a
  // library that does not exist, registered to a library without DllGetClassObject, and never
  // registered.
  Register(testing::kAbsentClsid, "libcom_test_server.so");  // the server lacks it
  GUID missing_library = NewGuid();
  Register(missing_library, "libcom_test_server_nowhere.so");
  GUID no_entry_point = NewGuid();
  Register(no_entry_point, "libcom_test_server_empty.so");
  GUID unregistered = NewGuid();
  // A registration takes precedence over the fallback: missing_library fails with CO_E_DLLNOTFOUND
  // although a working fallback is given, while an unregistered class with a missing fallback
  // still reports REGDB_E_CLASSNOTREG.
  struct Case {
    GUID clsid;
    const char* fallback;
    HRESULT want;
    const char* text;
  } cases[] = {
      {unregistered, "", REGDB_E_CLASSNOTREG, "is not registered"},
      {unregistered, "libnothing.so", REGDB_E_CLASSNOTREG, "libnothing.so does not exist"},
      {missing_library, "libcom_test_server.so", CO_E_DLLNOTFOUND, "not found"},
      {no_entry_point, "", CO_E_ERRORINDLL, "does not export DllGetClassObject"},
      {kAbsentClsid, "", CLASS_E_CLASSNOTAVAILABLE, "is not served by this library"},
  };
  // Each failure must leave the output empty and put a description containing the expected phrase
  // into error info.
  for (const auto& c : cases) {
    ComPtr<ICounter> counter;
    EXPECT_EQ(CoCreateInstance(c.clsid, &counter, c.fallback), c.want) << c.text;
    EXPECT_FALSE(counter);
    EXPECT_NE(ErrorText().find(c.text), std::string::npos) << c.text;
  }
  ComPtr<IClassFactory> factory;
  // TCounter does not implement IClassFactory, so asking for it gives E_NOINTERFACE.
  EXPECT_EQ(CoCreateInstance(kCounterClsid, &factory, "libcom_test_server.so"), E_NOINTERFACE);
  EXPECT_EQ(CoCreateInstance(kCounterClsid, ICounter::kIid, nullptr), E_POINTER);
}

TEST_F(Activation, RefusesToGuessFromAMalformedRegistry) {
  // An unparseable hive makes activation fail with REGDB_E_READREGDB, naming the file, instead of
  // loading the fallback.
  WriteFileAtomically(registry_ / "HKEY_CLASSES_ROOT.hive", std::string_view("garbage\n"));
  ComPtr<ICounter> counter;
  EXPECT_EQ(CoCreateInstance(kCounterClsid, &counter, "libcom_test_server.so"), REGDB_E_READREGDB);
  EXPECT_NE(ErrorText().find("HKEY_CLASSES_ROOT.hive"), std::string::npos);
}

TEST_F(Activation, BringsTheServersErrorInfoToTheCaller) {
  ComPtr<ICounter> counter;
  // Each Fail kind throws a different exception inside the server, and the server guard's error
  // info must reach this thread with the server's source name.
  ASSERT_EQ(CoCreateInstance(kCounterClsid, &counter, "libcom_test_server.so"), S_OK);
  struct Case {
    int32_t kind;
    HRESULT want;
    const char* description;
  } cases[] = {
      {0, kCounterFailure, "the counter refused"},
      {1, E_OUTOFMEMORY, "out of memory"},
      {2, E_FAIL, "plain failure"},
      {3, E_UNEXPECTED, "unknown exception"},
      {4, E_FAIL, "not an HRESULT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counter->Fail(c.kind), c.want) << c.description;
    std::optional<ErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info.has_value()) << c.description;
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->source, "comtest.Counter");
    EXPECT_EQ(info->code, c.want);
  }
  // The server's guard clears what an earlier call left.
  SetErrorInfo("stale", "test", E_FAIL);
  int32_t total = 0;
  EXPECT_EQ(counter->Add(1, &total), S_OK);
  EXPECT_FALSE(PeekErrorInfo().has_value());
  // A null total is refused by the server's own check, and its text becomes the description.
  EXPECT_EQ(counter->Add(1, nullptr), E_POINTER);
  EXPECT_EQ(ErrorText(), "total is null");
}

TEST_F(Activation, LetsTheServerUnloadOnlyWhenNothingIsAlive) {
  // DllCanUnloadNow answers S_OK only while no object is alive and no LockServer lock is held.
  auto can_unload = ServerExport<HRESULT (*)()>("DllCanUnloadNow");
  ASSERT_NE(can_unload, nullptr);
  ComPtr<ICounter> counter;
  ASSERT_EQ(CoCreateInstance(kCounterClsid, &counter, "libcom_test_server.so"), S_OK);
  EXPECT_EQ(can_unload(), S_FALSE);
  counter = nullptr;
  EXPECT_EQ(can_unload(), S_OK);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(kCounterClsid, IClassFactory::kIid, factory.PutVoid(),
                             "libcom_test_server.so"),
            S_OK);
  // The lock keeps the library from unloading even after the factory is released.
  EXPECT_EQ(factory->LockServer(true), S_OK);
  factory = nullptr;
  EXPECT_EQ(can_unload(), S_FALSE);
  // A new factory object; the lock is the library's, not the factory's.
  ASSERT_EQ(CoGetClassObject(kCounterClsid, IClassFactory::kIid, factory.PutVoid(),
                             "libcom_test_server.so"),
            S_OK);
  EXPECT_EQ(factory->LockServer(false), S_OK);
  factory = nullptr;
  EXPECT_EQ(can_unload(), S_OK);
  void* out = nullptr;
  ASSERT_EQ(CoGetClassObject(kCounterClsid, IClassFactory::kIid, factory.PutVoid(),
                             "libcom_test_server.so"),
            S_OK);
  // An outer IUnknown asks for aggregation, which the factory refuses, writing null to the output.
  EXPECT_EQ(factory->CreateInstance(factory.get(), ICounter::kIid, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace velt
