// The repository does not print.
#include "core/print/print.h"
