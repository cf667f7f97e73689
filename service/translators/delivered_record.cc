#include "service/translators/delivered_record.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "platform/error.h"
#include "platform/files.h"

namespace velt {
namespace {

using Record = std::array<uint8_t, TDeliveredRecord::kRecordSize>;
constexpr size_t kCrcOffset = TDeliveredRecord::kRecordSize - 4;

bool ValidState(uint8_t s) {
  return s == static_cast<uint8_t>(TDeliveredRecord::State::kStaged) ||
         s == static_cast<uint8_t>(TDeliveredRecord::State::kDelivered) ||
         s == static_cast<uint8_t>(TDeliveredRecord::State::kComplete);
}

}  // namespace

TDeliveredRecord::TDeliveredRecord(std::string dir, size_t window, FileSystem& fs)
    : dir_(std::move(dir)), window_(window == 0 ? 1 : window), fs_(fs) {
  MakeDirectories(dir_, fs_);
  // A directory made and not synced into its parent vanishes at a power cut.
  SyncDirectory(DirName(dir_), fs_);
  Generation a, b;
  const bool has_a = Load(0, &a);
  const bool has_b = Load(1, &b);
  if (has_a && has_b) {
    if (a.number > b.number) {
      current_ = std::move(a);
      older_ = std::move(b);
    } else {
      current_ = std::move(b);
      older_ = std::move(a);
    }
  } else if (has_a || has_b) {
    current_ = std::move(has_a ? a : b);
  } else {
    Create(0, 1, &current_);
  }
}

std::string TDeliveredRecord::PathOf(int slot) const {
  return JoinPath(dir_, slot == 0 ? "delivered.0" : "delivered.1");
}

bool TDeliveredRecord::Load(int slot, Generation* g) {
  const std::string path = PathOf(slot);
  std::optional<std::string> data = ReadFileIfExists(path);
  if (!data) return false;
  if (data->size() < kHeaderSize || data->compare(0, 8, kMagic) != 0)
    throw Error(EINVAL, "not a delivered record: " + path);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data->data());
  g->number = LoadLe64(bytes + 8);
  g->path = path;
  size_t end = kHeaderSize;
  for (; end + kRecordSize <= data->size(); end += kRecordSize) {
    const uint8_t* r = bytes + end;
    const uint8_t size = r[1];
    // A record that does not check is the torn end of an interrupted append.
    if (!ValidState(r[0]) || size == 0 || size > kMaxIdSize ||
        Crc32(r, kCrcOffset) != LoadLe32(r + kCrcOffset))
      break;
    g->ids.Set(std::string_view(reinterpret_cast<const char*>(r + 2), size), r[0]);
    ++g->count;
  }
  g->file = fs_.Open(path, O_WRONLY | O_CLOEXEC, 0640);
  if (!g->file) ThrowErrno("cannot open", path);
  if (end != data->size() && !fs_.Truncate(g->file, end)) ThrowErrno("cannot truncate", path);
  return true;
}

void TDeliveredRecord::Create(int slot, uint64_t number, Generation* g) {
  const std::string path = PathOf(slot);
  uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, 8);
  StoreLe64(header + 8, number);
  // The new generation replaces the older file whole: a crash leaves
  // either that file or the new empty one.
  WriteFileAtomically(path, std::span<const uint8_t>(header, kHeaderSize), 0640, fs_);
  syncs_ += 2;
  Generation fresh;
  fresh.number = number;
  fresh.path = path;
  fresh.file = fs_.Open(path, O_WRONLY | O_CLOEXEC, 0640);
  if (!fresh.file) ThrowErrno("cannot open", path);
  *g = std::move(fresh);
}

void TDeliveredRecord::Rotate() {
  const int slot = current_.path == PathOf(0) ? 1 : 0;
  Generation next;
  Create(slot, current_.number + 1, &next);
  older_ = std::move(current_);
  current_ = std::move(next);
}

TDeliveredRecord::State TDeliveredRecord::Find(std::string_view id) const {
  if (uint8_t state = current_.ids.Find(id)) return static_cast<State>(state);
  return static_cast<State>(older_.ids.Find(id));
}

bool TDeliveredRecord::Add(std::string_view id, State state, bool sync) {
  if (id.empty() || id.size() > kMaxIdSize || state == State::kNone) return false;
  if (current_.ids.size() >= window_ && current_.ids.Find(id) == 0) Rotate();
  Record r{};
  r[0] = static_cast<uint8_t>(state);
  r[1] = static_cast<uint8_t>(id.size());
  std::memcpy(r.data() + 2, id.data(), id.size());
  StoreLe32(r.data() + kCrcOffset, Crc32(r.data(), kCrcOffset));
  const uint64_t offset = kHeaderSize + uint64_t{current_.count} * kRecordSize;
  if (!fs_.WriteAt(current_.file, offset, r)) ThrowErrno("cannot write", current_.path);
  if (sync) {
    if (!fs_.Sync(current_.file)) ThrowErrno("cannot sync", current_.path);
    ++syncs_;
  }
  current_.ids.Set(id, static_cast<uint8_t>(state));
  ++current_.count;
  return true;
}

}  // namespace velt
