// The application layer sees only the basic types below it.
#include "core/repo/repository.h"
