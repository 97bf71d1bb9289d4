// Where the built test-agent.exe is, as a Windows path. The build passes
// its location in TESSARY_TEST_AGENT; under Wine that is a Unix path, which
// Wine reaches through drive Z:. Windows only.
#pragma once

#include <string>

namespace tessary::testagent {

inline std::string agentPath() {
  std::string p = TESSARY_TEST_AGENT;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

}  // namespace tessary::testagent
