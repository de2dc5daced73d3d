// Faultra: sends one error or warning line of the measuring system through the send client.
#include "tools/Faultra/faultra.h"

int main(int argc, char** argv) { return faultra::Main(argc, argv); }
