/*
 * Defines two namespace-scope strings, both empty when the program starts.
 */
#include "config/program.h"

namespace agent {

std::string configPath;
std::string logFilePath;

}  // namespace agent
