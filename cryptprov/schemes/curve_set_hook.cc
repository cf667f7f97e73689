// The hook through which the curve engine provides the curve parameter sets
// (11 to 13, 27 to 29). Until it is built in, those sets have no object.
#include "cryptprov/schemes/parameter_set.h"

namespace velt::cryptprov {

std::unique_ptr<ParameterSet> CreateCurveParameterSet(int /*set*/) { return nullptr; }

}  // namespace velt::cryptprov
