// How an application's names (application name, instance identifier) become
// the names of its queues and its key in the global module's registry. Both
// are one text made of two names, so two different pairs must never give
// the same text: ("ab","c") and ("a","bc"), ("A_B","C") and ("A","B_C").
//
// Queue names: a pair without "_" in either name keeps the plain form
// "<kind><app>_<instance>", so the queues that exist stay where they are.
// A pair with "_" in a name gets a suffix "_<length of the application name
// in bytes>": "iA_B_C_3" for ("A_B","C"), "iA_B_C_1" for ("A","B_C"). A plain
// name has exactly one "_", a suffixed one at least three, and the suffix
// says where the application name ends, so no two pairs meet.
//
// Registry keys live only in memory: the application name's length in bytes,
// ":", then both names.
#ifndef VELT_SERVICE_CONFIG_APP_NAMES_H_
#define VELT_SERVICE_CONFIG_APP_NAMES_H_

#include <string>

namespace velt {

// `kind` is 'i' for the incoming queue, 'o' for the outgoing one.
std::string AppQueueName(char kind, const std::string& app, const std::string& instance);

std::string AppRegistryKey(const std::string& app, const std::string& instance);

}  // namespace velt

#endif  // VELT_SERVICE_CONFIG_APP_NAMES_H_
