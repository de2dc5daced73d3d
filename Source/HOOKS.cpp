#include "Source/HOOKS.h"

// Constant-initialised (all null), so a test may set hooks from a static initialiser.
ServiceHooks service_hooks;
