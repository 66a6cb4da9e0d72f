// Every message the client library carries, for code that must walk them all.
#pragma once

#include <span>

#include "clientlib/msgs/errorid.h"

namespace msgs {

struct CatalogEntry {
  const char* catalog;  // "MsgRpc"
  const char* name;     // "TooBig"
  const ErrorId* id;
};

// Catalog by catalog, each in sub-code order.
std::span<const CatalogEntry> AllMessages();

}  // namespace msgs
