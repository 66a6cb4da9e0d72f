// The thumbnail service shares nothing with tavix.
#include "core/builtins/error.h"
