// The subcommands of veltca. Each takes its parsed options, writes its DER
// files and prints a summary on standard output; a mistake in the options
// is a UsageError, any other failure a velt::Error, and nothing is written
// after a failure was found.
#ifndef VELT_TOOLS_VELTCA_COMMANDS_H_
#define VELT_TOOLS_VELTCA_COMMANDS_H_

#include "tools/veltca/args.h"

namespace velt::ca {

void NewCa(const Options& options);
void NewParticipant(const Options& options);
void Issue(const Options& options);
void Cross(const Options& options);
void Crl(const Options& options);

}  // namespace velt::ca

#endif  // VELT_TOOLS_VELTCA_COMMANDS_H_
