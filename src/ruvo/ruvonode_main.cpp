// ruvonode: a devp2p messaging node (see README.md).
#include "ruvo/ruvonode.hpp"

int main(int argc, char** argv) { return ruvo::ruvonodeMain(argc, argv); }
