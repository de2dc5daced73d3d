#include "measuring/station/interfaces.h"

const ProtocolKind kProtocolKindStd = {"stdprtcl", 0};
const ProtocolKind kProtocolKindNone = {"none", 0xFFFF};

// Only names and kinds are given; the other fields start in their default state.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
ProtocolRecord protocols[kProtocolCount + 1] = {
    {"n0", &kProtocolKindStd}, {"n1", &kProtocolKindStd}, {"n2", &kProtocolKindStd},
    {"n3", &kProtocolKindNone}, {"n4", &kProtocolKindNone}, {"n5", &kProtocolKindNone},
    {"n6", &kProtocolKindNone}, {},
};
#pragma GCC diagnostic pop

uint8_t prompt_pending = 0;

char command_address[64] = "127.0.0.1";
