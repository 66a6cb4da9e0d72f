// Client-library code may not use the command program's headers.
#include "core/builtins/error.h"
