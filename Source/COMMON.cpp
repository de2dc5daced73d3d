#include "COMMON.h"
