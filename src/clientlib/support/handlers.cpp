#include "clientlib/support/handlers.h"

#include "clientlib/msgs/msgos.h"
#include "clientlib/support/debug.h"
#include "clientlib/support/error.h"

LastChance::~LastChance() {
  if (!handler) return;
  if (q7debug.GetLevel(DT_HANDLE) > 0) q7debug.printf("finish handle %s\n", handler->name.Text());
  handler->lastChance = nullptr;
  handler->anyErrors |= isError;
}

void LastChance::SetError(Error* e) { isError = e && e->Test(); }

Handlers::~Handlers() {
  for (int i = 0; i < numHandlers; ++i) {
    LastChance* obj = table[i].lastChance;
    if (!obj) continue;
    obj->handler = nullptr;
    table[i].lastChance = nullptr;
    delete obj;
  }
}

Handler* Handlers::Slot(const StrPtr* name) {
  for (int i = 0; i < numHandlers; ++i)
    if (table[i].name == *name) return &table[i];
  return nullptr;
}

// The slot of this name, else the first free one: a name never holds two
// slots, even when a free slot comes before its own.
Handler* Handlers::TakeSlot(const StrPtr* name, Error* e) {
  if (Handler* own = Slot(name)) return own;
  for (int i = 0; i < numHandlers; ++i)
    if (!table[i].lastChance && !table[i].anyErrors) return &table[i];
  if (numHandlers == maxHandlers) {
    if (e) e->Set(MsgOs::TooMany) << name;
    return nullptr;
  }
  Handler& h = table[numHandlers++];
  h.anyErrors = 0;
  h.lastChance = nullptr;
  return &h;
}

void Handlers::Install(const StrPtr* name, LastChance* obj, Error* e) {
  if (q7debug.GetLevel(DT_HANDLE) > 0) q7debug.printf("set handle %s\n", name->Text());
  Handler* h = TakeSlot(name, e);
  if (!h) return;
  if (obj->handler && obj->handler != h) obj->handler->lastChance = nullptr;
  LastChance* replaced = h->lastChance != obj ? h->lastChance : nullptr;
  h->name.Set(name);
  h->lastChance = obj;
  obj->handler = h;
  // The table owns what it holds: an object replaced under its name (a
  // merge opened over an open file, say) is destroyed, so whatever it holds
  // to undo, a temporary file above all, is undone. Detached first, so its
  // destructor leaves the new object in the slot; its failure stays counted.
  if (replaced) {
    replaced->handler = nullptr;
    h->anyErrors |= replaced->isError;
    delete replaced;
  }
}

LastChance* Handlers::Get(const StrPtr* name, Error* e) {
  if (q7debug.GetLevel(DT_HANDLE) > 0) q7debug.printf("get handle %s\n", name->Text());
  Handler* h = Slot(name);
  if (!h) {
    if (e) e->Set(MsgOs::NoSuch) << name;
    return nullptr;
  }
  if (h->lastChance) return h->lastChance;
  if (e) e->Set(MsgOs::Deleted) << name;
  h->anyErrors += 1;
  return nullptr;
}

Handler* Handlers::Find(const StrPtr* name, Error* e) {
  Handler* h = Slot(name);
  if (!h && e) e->Set(MsgOs::NoSuch) << name;
  return h;
}

int Handlers::AnyErrors(const StrPtr* name) {
  Handler* h = Slot(name);
  int n = h ? h->anyErrors : 0;
  if (h) h->anyErrors = 0;
  if (q7debug.GetLevel(DT_HANDLE) > 0) q7debug.printf("anyError handle %s = %d\n", name->Text(), n);
  return n;
}

void Handlers::SetError(const StrPtr* name, Error* e) {
  if (Handler* h = Slot(name)) {
    h->anyErrors = 1;
    return;
  }
  Handler* h = TakeSlot(name, e);
  if (!h) return;
  if (h->lastChance) h->lastChance->handler = nullptr;
  h->name.Set(name);
  h->lastChance = nullptr;
  h->anyErrors = 1;
}

void Handlers::Release() {
  for (int i = 0; i < numHandlers; ++i) {
    LastChance* obj = table[i].lastChance;
    if (obj && obj->deleteOnRelease) delete obj;
  }
}
