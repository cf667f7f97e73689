/*
 * Builds an application pair's queue name and registry key; the queue name gains "_" and the
 * application name's length only when either name holds "_".
 */
#include "service/config/app_names.h"

namespace velt {

std::string AppQueueName(char kind, const std::string& app, const std::string& instance) {
  std::string name = kind + app + "_" + instance;
  if (app.find('_') != std::string::npos || instance.find('_') != std::string::npos)
    name += "_" + std::to_string(app.size());
  return name;
}

std::string AppRegistryKey(const std::string& app, const std::string& instance) {
  return std::to_string(app.size()) + ":" + app + instance;
}

}  // namespace velt
