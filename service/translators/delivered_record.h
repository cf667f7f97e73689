// TDeliveredRecord: the incoming translator's durable memory of the
// identifiers it has delivered into applications' incoming queues, so that
// a message the node delivers again (at-least-once) is recognised and not
// handed to its application twice.
//
// Two generation files in one directory (format: storage/FORMAT.md,
// "Delivered record"): appends go to the current one; when it holds
// `window` identifiers and a new one comes, the older file is replaced by a
// new empty generation, which becomes the current one. So the last
// `window` identifiers are always known and at most 2 x `window` are kept
// in memory (at most 2 x `window` records of two states in a file). In
// memory an identifier of the system's form costs 21-43 bytes
// (TDeliveredIds): at most about 86 MB for the default window at its
// fullest, typically half of that.
//
// An identifier is in state kStaged (written into its application's queue
// under a staging name, maybe published since: the queue tells), kDelivered
// (in its application's queue, the delivery note possibly not made yet) or
// kComplete (nothing left to do).
// Used by one thread.
#ifndef VELT_SERVICE_TRANSLATORS_DELIVERED_RECORD_H_
#define VELT_SERVICE_TRANSLATORS_DELIVERED_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/unique_fd.h"
#include "service/translators/delivered_ids.h"

namespace velt {

class TDeliveredRecord {
 public:
  enum class State : uint8_t { kNone = 0, kStaged = 'P', kDelivered = 'D', kComplete = 'C' };

  static constexpr size_t kDefaultWindow = 1'000'000;
  static constexpr size_t kHeaderSize = 16;
  static constexpr size_t kRecordSize = 64;
  static constexpr size_t kMaxIdSize = 58;
  static constexpr const char* kMagic = "VELTDLV1";

  // Opens (creating when missing) the record in `dir`. A torn record at a
  // file's end (a crash during an append) is cut off. Throws velt::Error
  // when the files cannot be read, made or are not record files.
  explicit TDeliveredRecord(std::string dir, size_t window = kDefaultWindow,
                            FileSystem& fs = FileSystem::Default());

  // The latest state recorded for `id`.
  State Find(std::string_view id) const;
  // Appends `state` for `id`; with `sync` it is durable on return (and so
  // is every earlier append). False, doing nothing, when `id` is empty or
  // longer than kMaxIdSize. Throws velt::Error when the write fails.
  bool Add(std::string_view id, State state, bool sync);

  // Identifiers known (counted once per generation).
  size_t size() const { return current_.ids.size() + older_.ids.size(); }
  // fsyncs done, for measuring the cost of a delivery.
  uint64_t syncs() const { return syncs_; }

 private:
  struct Generation {
    uint64_t number = 0;
    std::string path;
    UniqueFd file;
    size_t count = 0;  // records in the file
    TDeliveredIds ids;
  };

  std::string PathOf(int slot) const;
  // Reads `slot`'s file into `g`; false when it does not exist.
  bool Load(int slot, Generation* g);
  // Writes a new empty generation `number` into `slot`'s file.
  void Create(int slot, uint64_t number, Generation* g);
  void Rotate();

  const std::string dir_;
  const size_t window_;
  FileSystem& fs_;
  Generation current_;
  Generation older_;
  uint64_t syncs_ = 0;
};

}  // namespace velt

#endif  // VELT_SERVICE_TRANSLATORS_DELIVERED_RECORD_H_
