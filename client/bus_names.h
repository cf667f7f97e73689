// The names under which the delivery service serves its automation objects
// on D-Bus; the service and its clients share them.
//
//   bus name   org.velt.DeliveryService
//   factory    /org/velt/DeliveryService, interface org.velt.DeliveryService:
//                CreateInstance(s clsid) -> o
//   objects    /org/velt/DeliveryService/objects/<n>, each with its
//              library interface "org.velt.<interface>" and the common
//              interface org.velt.Object:
//                Release()
//                Invoke(i dispid, av args) -> (v result, av out)
//                GetIDsOfNames(as names) -> ai
//                Advise()      connect the caller's event sink
//                Unadvise()
//   events     signals of "org.velt.<event interface>", sent to the sink's
//              owner only
//   errors     org.velt.Error, the text "0xHHHHHHHH: <description>"
#ifndef VELT_CLIENT_BUS_NAMES_H_
#define VELT_CLIENT_BUS_NAMES_H_

namespace velt::bus {

inline constexpr char kServiceName[] = "org.velt.DeliveryService";
inline constexpr char kFactoryPath[] = "/org/velt/DeliveryService";
inline constexpr char kFactoryInterface[] = "org.velt.DeliveryService";
inline constexpr char kObjectPathPrefix[] = "/org/velt/DeliveryService/objects/";
inline constexpr char kObjectInterface[] = "org.velt.Object";
inline constexpr char kInterfacePrefix[] = "org.velt.";
inline constexpr char kErrorName[] = "org.velt.Error";
// A bus address that overrides the choice of bus (service and clients).
inline constexpr char kBusAddressVariable[] = "VELT_BUS_ADDRESS";
// The installed systemd unit: where it is, the service is on the system bus,
// and so its clients look there first.
inline constexpr char kUnitDirVariable[] = "VELT_UNIT_DIR";
inline constexpr char kDefaultUnitDir[] = "/etc/systemd/system";
inline constexpr char kUnitFileName[] = "VELTService.service";
// Set to "1", libveltclient does without the descriptor extension even
// where the service offers it (the block members carry every body): for
// tests of that path and for comparing the two.
inline constexpr char kNoDescriptorsVariable[] = "VELT_CLIENT_NO_DESCRIPTORS";

}  // namespace velt::bus

#endif  // VELT_CLIENT_BUS_NAMES_H_
