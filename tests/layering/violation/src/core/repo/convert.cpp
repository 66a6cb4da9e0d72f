#include "core/builtins/error.h"
#include "core/protoapi/tavix.pb.h"
