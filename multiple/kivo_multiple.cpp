// kivo_multiple: supervises the node's PPPoE uplinks (see dialer_supervisor.h).
#include "dialer_supervisor.h"

int main(int argc, char **argv) { return kivo::multiple::dialer_supervisor(argc, argv); }
