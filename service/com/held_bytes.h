// HeldBytes: the bytes that the message objects of one bus client hold in
// memory (bodies, external signatures, route lines), kept under a bound, so
// that one client cannot make the service allocate without end by filling
// many objects. The bus layer gives every object of a client the same one;
// each object reports its own changes.
//
// Main thread only, like every automation call.
#ifndef VELT_SERVICE_COM_HELD_BYTES_H_
#define VELT_SERVICE_COM_HELD_BYTES_H_

#include <cstdint>
#include <string>

#include "platform/com/hresult.h"
#include "platform/error.h"

namespace velt {

class HeldBytes {
 public:
  // Four bodies of the largest kind one bus message carries.
  static constexpr uint64_t kDefaultLimit = uint64_t{256} << 20;

  explicit HeldBytes(uint64_t limit = kDefaultLimit) : limit_(limit) {}

  // One holder goes from `from` to `to` bytes. A rise past the limit throws
  // velt::Error(E_OUTOFMEMORY) and changes nothing; a fall always passes.
  void Change(uint64_t from, uint64_t to) {
    const uint64_t others = held_ - from;
    if (to > from && others + to > limit_)
      throw Error(E_OUTOFMEMORY, "объекты сообщений одного клиента держат в памяти не больше " +
                                     std::to_string(limit_) + " байт; освободите ненужные");
    held_ = others + to;
  }
  // Adds what an object the service made holds already: it is counted,
  // never refused (the message was taken for the client).
  void Add(uint64_t bytes) { held_ += bytes; }

  uint64_t held() const { return held_; }

 private:
  uint64_t limit_;
  uint64_t held_ = 0;
};

}  // namespace velt

#endif  // VELT_SERVICE_COM_HELD_BYTES_H_
