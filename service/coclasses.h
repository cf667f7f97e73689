// The six automation classes the service serves, with their class
// identifiers (registry text form).
#ifndef VELT_SERVICE_COCLASSES_H_
#define VELT_SERVICE_COCLASSES_H_

namespace velt {

struct Coclass {
  const char* name;
  const char* clsid;
};

inline constexpr Coclass kServiceCoclasses[] = {
    {"VELT3Message", "{C548220F-A1BA-409A-B92E-D59FB7BC4D84}"},
    {"TCertInfo", "{9A962396-6781-4579-AD35-73FB9FA2289A}"},
    {"TCRLInfo", "{D4C05948-1A20-4903-BF36-0BFC314270F4}"},
    {"ExCryptoUsage", "{5D5F7C7F-3A22-4228-BD71-F531E60BEA19}"},
    {"DeliverySubSystem3", "{43E45C95-7A6D-4A73-B676-CA472E4558B3}"},
    {"DSOptControl", "{6F3EADFD-A41B-4630-AF11-5D708AF81E51}"},
};

}  // namespace velt

#endif  // VELT_SERVICE_COCLASSES_H_
