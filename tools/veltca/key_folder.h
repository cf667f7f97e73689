// `veltca key-folder`: the key folder a service or the node starts from,
// made from veltca's files: the key container, and the stores ROOT (trust
// anchors), CA (intermediate certificates and CRLs), MY (the owner's own
// certificates) and LOCAL (the peers' certificates and the CRLs), filled
// through libcertkit.so as the service's library reads them.
#ifndef VELT_TOOLS_VELTCA_KEY_FOLDER_H_
#define VELT_TOOLS_VELTCA_KEY_FOLDER_H_

#include "tools/veltca/args.h"

namespace velt::ca {

void KeyFolder(const Options& options);

}  // namespace velt::ca

#endif  // VELT_TOOLS_VELTCA_KEY_FOLDER_H_
