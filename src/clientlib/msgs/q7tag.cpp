/*
 * Expands q7tag.def into the table of names and texts, in file order.
 */
#include "clientlib/msgs/q7tag.h"

const Q7Tag::Entry Q7Tag::entries[] = {
#define TAG(name, text) {#name, Q7Tag::name},
#include "clientlib/msgs/q7tag.def"
#undef TAG
};

const int Q7Tag::entryCount = sizeof(Q7Tag::entries) / sizeof(Q7Tag::entries[0]);
