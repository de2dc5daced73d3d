// Pelbrix, the send client: one run hands its lines to the send service and ends.
#include "relay/Pelbrix/pelbrix.h"

int main(int argc, char** argv) { return PelbrixMain(argc, argv); }
