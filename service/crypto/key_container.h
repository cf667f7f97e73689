// The key container of a key folder: which file it is and its bytes.
#ifndef VELT_SERVICE_CRYPTO_KEY_CONTAINER_H_
#define VELT_SERVICE_CRYPTO_KEY_CONTAINER_H_

#include <string>

#include "cryptprov/algorithms/secure_bytes.h"

namespace velt {

// The container of `keys_path`: the file `configured` names (a plain file
// name inside the folder), else the folder's single "*.bin"; an empty
// text when the folder holds none. Several candidates, a configured name
// with a path in it, or a configured file that does not exist throw
// velt::Error naming them: which key signs must never depend on the order
// a directory lists its files.
std::string ChooseKeyContainer(const std::string& keys_path, const std::string& configured);

// The bytes of the container at `path`, in memory that is zeroed when
// freed. A file larger than a container can be is refused.
cryptprov::SecureBytes ReadKeyContainer(const std::string& path);

}  // namespace velt

#endif  // VELT_SERVICE_CRYPTO_KEY_CONTAINER_H_
