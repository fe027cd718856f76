// Runs tamsel's flow exactly as tamsel does, but with the two ports and the
// number of posts from the command line, so that tests can drive nodes on
// free ports: tamsel-check SENDER_PORT RECEIVER_PORT POSTS
#include <cstdio>
#include <cstdlib>

#include "ruvo/tamsel.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tamsel-check SENDER_PORT RECEIVER_PORT POSTS\n");
    return 2;
  }
  ruvo::TamselSettings settings;
  settings.senderPort = static_cast<uint16_t>(std::atoi(argv[1]));
  settings.receiverPort = static_cast<uint16_t>(std::atoi(argv[2]));
  settings.posts = std::atoll(argv[3]);
  return ruvo::tamselMain(settings);
}
