// velmora-runner: carries out agent turns and workspace operations for the
// server over the runner connection. Until the connection client exists it
// only prints its usage.
#include <cstdio>

int main() {
  std::fputs(
      "usage: velmora-runner --engine-url=<ws-url> --runner-id=<id> [--acp] [--mcp-base-url=<url>]\n"
      "                      [--trust-all-paths] [--allow-env-keys]\n"
      "The runner connection is not available in this build yet.\n",
      stderr);
  return 2;
}
