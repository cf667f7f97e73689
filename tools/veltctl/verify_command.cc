// veltctl verify: a signed message (a signed delivery confirmation as
// `receive` wrote it, for instance) checked with the stores of a key
// folder, on this machine and without the service: the PKI client library
// beside the program does the work.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "service/crypto/child_crypto.h"
#include "service/crypto/main_crypto.h"
#include "tools/veltctl/commands.h"

namespace velt::ctl {

int RunVerify(const GlobalOptions&, const ParsedArgs& args) {
  const std::optional<std::string> keys = args.Value("keys");
  if (!keys) throw UsageError("verify wants --keys DIR");
  if (args.positionals().size() != 1) throw UsageError("verify wants one FILE");
  const std::string text = ReadFile(args.positionals()[0]);

  TMainCrypto::Options options;
  options.keys_path = *keys;
  if (auto log = args.Value("log")) options.log_directory = *log;
  TMainCrypto crypto(std::move(options));
  std::vector<TSignerInfo> signers;
  std::vector<uint8_t> content;
  {
    std::unique_ptr<TChildCrypto> worker = crypto.CreateWorker();
    content = worker->Verify(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                             &signers);
  }
  // The signers go to standard error: standard output is the content.
  bool valid = !signers.empty();
  for (const TSignerInfo& s : signers) {
    valid = valid && s.result == 0;
    std::cerr << "signer: " << s.signer << " (" << s.time << "): "
              << (s.result == 0 ? std::string("valid")
                                : std::to_string(s.result) + " " + s.error_text)
              << "\n";
  }
  if (auto out = args.Value("out")) {
    WriteFileAtomically(*out, content);
  } else {
    std::cout.write(reinterpret_cast<const char*>(content.data()),
                    static_cast<std::streamsize>(content.size()));
  }
  return valid ? 0 : 1;
}

}  // namespace velt::ctl
