// veltqueue: reads and writes the queues of a service's storage from the
// command line, the way an application does until the automation interface
// is there: put a message into an application's outgoing queue, list a
// queue, read or take a message, wait for messages to arrive.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/com_ptr.h"
#include "platform/com/error_info.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/home.h"
#include "service/config/local_ds_info.h"
#include "storage/message_interfaces.h"
#include "storage/storage_codes.h"
#include "storage/storage_interfaces.h"

namespace velt {
namespace {

const char kUsage[] =
    "usage: veltqueue [--home DIR] COMMAND [options]\n"
    "\n"
    "The storage is the one the service in DIR uses (DSName and StorageType of\n"
    "DIR/DS3.ini; DIR defaults to $VELT_HOME).\n"
    "\n"
    "commands:\n"
    "  put --queue Q --from NAME,APP,INST --to NAME,APP,INST [--body FILE]\n"
    "      [--text TEXT] [--notify N] [--priority P] [--type T]\n"
    "        commits a new message into queue Q (created when missing) and\n"
    "        prints its identifier; the body is FILE, TEXT, or standard input\n"
    "  list --queue Q            prints the identifiers in queue order\n"
    "  show --queue Q --id ID    prints the envelope and the body size\n"
    "  body --queue Q --id ID    writes the body to standard output\n"
    "  take --queue Q --id ID    like body, then removes the message\n"
    "  wait --queue Q --count N [--timeout SECONDS]\n"
    "        waits until Q holds at least N messages (exit 1 on time-out)\n";

[[noreturn]] void Fail(const std::string& text) {
  std::cerr << "veltqueue: " << text << "\n";
  std::exit(2);
}

// The reason the storage gave (the file and the system's text) follows the code.
void Check(HRESULT hr, const std::string& what) {
  // Only S_OK passes, so any other success code fails too. The code prints as eight hex digits,
  // e.g. 0x80004005 as "80004005". The recorded description is added only when it carries the same
  // code, so text left by an earlier call is not attached.
  if (hr != S_OK) {
    char code[16];
    std::snprintf(code, sizeof code, "%08x", static_cast<uint32_t>(hr));
    std::optional<ErrorInfo> info = GetErrorInfo();
    std::string reason =
        info && info->code == hr && !info->description.empty() ? ": " + info->description : "";
    Fail(what + " failed, code " + code + reason);
  }
}

// Splits at the first two commas into name, application and instance. Anything after the second
// comma, more commas included, belongs to the instance: "a,b,c,d" gives "a", "b" and "c,d". Fewer
// than two commas ends the program.
TParticipantInfo Participant(const std::string& text) {
  size_t a = text.find(',');
  size_t b = a == std::string::npos ? a : text.find(',', a + 1);
  if (b == std::string::npos) Fail("a participant is NAME,APPLICATION,INSTANCE: " + text);
  return {text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1)};
}

// The parsed command line. The optional numbers stay empty unless their option was given, so put
// leaves notify and priority at the envelope's own values.
struct Args {
  std::string command;
  std::string home;
  std::string queue, id, from, to, body_file, text, type = "demo";
  std::optional<int> notify, priority, count;
  int timeout = 60;
};

Args Parse(int argc, char** argv) {
  Args args;
  const char* env = std::getenv("VELT_HOME");
  if (env != nullptr) args.home = env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and advances i, so the loop skips it. An
    // option in last place has no value and fails.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(a + " needs a value");
      return argv[++i];
    };
    auto number = [&]() {
      std::string v = value();
      char* end = nullptr;
      // The whole text must parse in base 10, so "5x" and "" both fail.
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0') Fail(a + " needs a number");
      return static_cast<int>(n);
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (a == "--home") {
      args.home = value();
    } else if (a == "--queue") {
      args.queue = value();
    } else if (a == "--id") {
      args.id = value();
    } else if (a == "--from") {
      args.from = value();
    } else if (a == "--to") {
      args.to = value();
    } else if (a == "--body") {
      args.body_file = value();
    } else if (a == "--text") {
      args.text = value();
    } else if (a == "--type") {
      args.type = value();
    } else if (a == "--notify") {
      args.notify = number();
    } else if (a == "--priority") {
      args.priority = number();
    } else if (a == "--count") {
      args.count = number();
    } else if (a == "--timeout") {
      args.timeout = number();
    } else if (args.command.empty() && a[0] != '-') {
      args.command = a;
    } else {
      Fail("unknown argument " + a + "\n" + kUsage);
    }
  }
  // These checks run after every argument is read, so options may come before or after the
  // command. Every command works on a queue, hence the required --queue.
  if (args.command.empty()) Fail(std::string("no command\n") + kUsage);
  if (args.home.empty()) Fail("no home directory: give --home or set VELT_HOME");
  if (args.queue.empty()) Fail("--queue is required");
  return args;
}

// Owns one storage opened for a service home; each queue opened from it is returned as its own
// reference.
class Storage {
 public:
  explicit Storage(const std::string& home) : info_(home) {
    ComPtr<IQueueStorageFactory> factory;
    // The factory comes from the named shared library; failing to create it ends the program with
    // its code.
    Check(CoCreateInstance(kClsidQueueStorageFactory, &factory, "libmsgstore.so"),
          "creating the storage factory");
    // StorageType 1 or 2 reaches the factory as 0 or 1, e.g. StorageType=2 opens kind 1. Any other
    // value ends the program before anything is opened. The home directory is the single storage
    // parameter.
    int type = info_.StorageType();
    if (type != 1 && type != 2) Fail("StorageType in DS3.ini selects no storage");
    const StorageParam params[] = {info_.home()};
    Check(factory->OpenStorage(static_cast<uint8_t>(type - 1), info_.DSName(), params,
                               storage_.Put()),
          "opening the storage " + info_.DSName() + " in " + home);
  }

  // When the storage reports the queue missing and create is set, it is created in its own
  // transaction, committed, then opened again. A missing queue without create, or any other open
  // failure, ends the program with the open's code.
  ComPtr<IMsgQueue> Queue(const std::string& name, bool create) {
    ComPtr<IMsgQueue> queue;
    HRESULT hr = storage_->OpenQueue(name, queue.Put());
    if (hr == kStorageNotFound && create) {
      std::string transaction;
      Check(storage_->CreateQueue(name, &transaction), "creating queue " + name);
      Check(storage_->Commit(transaction), "creating queue " + name);
      hr = storage_->OpenQueue(name, queue.Put());
    }
    Check(hr, "opening queue " + name);
    return queue;
  }

 private:
  TLocalDSInfo info_;
  ComPtr<IQueueStorage> storage_;
};

// Walks the queue through its navigator in queue order. The walk stops at the first result other
// than S_OK, so an empty queue gives an empty list and a navigation error just ends the list.
std::vector<std::string> Ids(IMsgQueue* queue) {
  ComPtr<IQueueNavigator> nav;
  Check(queue->QueryInterface(IQueueNavigator::kIid, nav.PutVoid()), "walking the queue");
  std::vector<std::string> ids;
  std::string id;
  for (HRESULT hr = nav->MoveFirst(&id); hr == S_OK; hr = nav->MoveNext(&id)) ids.push_back(id);
  return ids;
}

// A body whose size cannot be read comes back empty. The size is the buffer's capacity going in
// and the count written coming out, and the string is cut to that count.
std::string Body(IVELTMessage* message) {
  uint32_t size = 0;
  if (message->GetMessageBodySize(&size) != S_OK) return {};
  std::string body(size, '\0');
  Check(message->GetMessageBody(reinterpret_cast<uint8_t*>(body.data()), &size),
        "reading the body");
  body.resize(size);
  return body;
}

// Order: read the body, open the queue (creating it when missing), fill the envelope and store it
// on the message, then put and commit in one transaction. The identifier is printed only after the
// commit succeeds.
int Put(Storage& storage, const Args& args) {
  if (args.from.empty() || args.to.empty()) Fail("put needs --from and --to");
  std::string body;
  // An empty --text counts as absent, and --text wins over --body. Without either, standard input
  // is read in 64 KiB pieces until end of file or a read error.
  if (!args.text.empty()) {
    body = args.text;
  } else if (!args.body_file.empty()) {
    body = ReadFile(args.body_file);
  } else {
    char buf[65536];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) body.append(buf, static_cast<size_t>(n));
  }
  ComPtr<IMsgQueue> queue = storage.Queue(args.queue, /*create=*/true);
  ComPtr<IVELTMessage> message;
  ComPtr<IVELTMessageAttr> attr;
  Check(queue->CreateMessage(message.Put()), "creating a message");
  Check(message->GetMessageAttr(attr.Put()), "making the envelope");
  Check(attr->SetMsgSender(Participant(args.from)), "setting the sender");
  Check(attr->SetMsgRecipient(Participant(args.to)), "setting the recipient");
  // Values are cast to uint8_t, so 300 is stored as 44.
  if (args.notify) Check(attr->SetMsgNotify(static_cast<uint8_t>(*args.notify)), "setting notify");
  if (args.priority)
    Check(attr->SetMsgPriority(static_cast<uint8_t>(*args.priority)), "setting the priority");
  // The block is read first so its other fields keep the envelope's values; the version is always
  // "1".
  TDocInfo doc;
  Check(attr->GetDocInfo(&doc), "reading the document block");
  doc.DocVer = "1";
  doc.DocType = args.type;
  Check(attr->SetDocInfo(doc), "setting the document block");
  std::string id;
  // The identifier is taken from the envelope before it is stored on the message; it is printed
  // once the commit succeeds.
  Check(attr->GetMsgUUID(&id), "reading the identifier");
  Check(message->SetMessageAttr(attr.get()), "storing the envelope");
  Check(message->SetMessageBody(reinterpret_cast<const uint8_t*>(body.data()),
                                static_cast<uint32_t>(body.size())),
        "storing the body");
  std::string transaction;
  Check(queue->PutMessage(message.get(), &transaction), "putting the message");
  Check(queue->Commit(transaction), "committing the message");
  std::cout << id << "\n";
  return 0;
}

// Getter results go unchecked: a field that cannot be read prints as its default, an empty text or
// 0. The numbers are widened to int so they print as digits, not characters.
int Show(IVELTMessage* message) {
  ComPtr<IVELTMessageAttr> attr;
  Check(message->GetMessageAttr(attr.Put()), "reading the envelope");
  std::string id, datetime;
  TParticipantInfo from, to;
  TDocInfo doc;
  uint8_t notify = 0, priority = 0;
  attr->GetMsgUUID(&id);
  attr->GetMsgDateTime(&datetime);
  attr->GetMsgSender(&from);
  attr->GetMsgRecipient(&to);
  attr->GetDocInfo(&doc);
  attr->GetMsgNotify(&notify);
  attr->GetMsgPriority(&priority);
  std::cout << "id:        " << id << "\n"
            << "created:   " << datetime << "\n"
            << "from:      " << from.Name << " / " << from.Application << " / " << from.AppInstance
            << "\n"
            << "to:        " << to.Name << " / " << to.Application << " / " << to.AppInstance
            << "\n"
            << "type:      " << doc.DocType << " (version " << doc.DocVer << ")\n"
            << "notify:    " << int{notify} << "\n"
            << "priority:  " << int{priority} << "\n"
            << "body size: " << Body(message).size() << "\n";
  return 0;
}

// Only put and wait may create the queue. list, show, body and take open it without creating it,
// so a missing queue ends the program with the not-found code.
int Run(const Args& args) {
  Storage storage(args.home);
  if (args.command == "put") return Put(storage, args);
  if (args.command == "wait") {
    if (!args.count) Fail("wait needs --count");
    // The deadline is checked after each count, so even --timeout 0 takes one count; polls are 100
    // ms apart. A shortfall at the deadline returns 1, not 2.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.timeout);
    for (;;) {
      // A fresh storage each time: the service adds files behind our back.
      Storage fresh(args.home);
      // The queue is created when missing, so waiting on a queue nobody has written to yet counts
      // 0 instead of failing.
      size_t have = Ids(fresh.Queue(args.queue, /*create=*/true).get()).size();
      if (have >= static_cast<size_t>(*args.count)) return 0;
      if (std::chrono::steady_clock::now() > deadline) {
        std::cerr << "veltqueue: " << args.queue << " holds " << have << " of " << *args.count
                  << " messages after " << args.timeout << " s\n";
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ComPtr<IMsgQueue> queue = storage.Queue(args.queue, /*create=*/false);
  if (args.command == "list") {
    for (const auto& id : Ids(queue.get())) std::cout << id << "\n";
    return 0;
  }
  // show, body and take all need --id; the message is read once, and a missing one ends the
  // program.
  if (args.id.empty()) Fail(args.command + " needs --id");
  ComPtr<IVELTMessage> message;
  Check(queue->GetMessage(args.id, message.Put()), "reading message " + args.id);
  if (args.command == "show") return Show(message.get());
  if (args.command == "body" || args.command == "take") {
    std::string body = Body(message.get());
    // The body is written raw and flushed before take removes the message, so the bytes are
    // already on standard output if the removal or its commit fails.
    std::cout.write(body.data(), static_cast<std::streamsize>(body.size()));
    std::cout.flush();
    if (args.command == "take") {
      std::string transaction;
      Check(queue->RemoveMessage(args.id, &transaction), "removing " + args.id);
      Check(queue->Commit(transaction), "removing " + args.id);
    }
    return 0;
  }
  Fail("unknown command " + args.command + "\n" + kUsage);
}

}  // namespace
}  // namespace velt

int main(int argc, char** argv) {
  try {
    // An exception that escapes parsing or running is reported like Fail and gives the same exit
    // code 2.
    return velt::Run(velt::Parse(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "veltqueue: " << e.what() << "\n";
    return 2;
  }
}
