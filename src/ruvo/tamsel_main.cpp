// tamsel: drives two local nodes over JSON-RPC (see ruvo/tamsel.hpp). Its one
// input is the environment variable TAMSEL_SYMKEY.
#include "ruvo/tamsel.hpp"

int main() { return ruvo::tamselMain(); }
