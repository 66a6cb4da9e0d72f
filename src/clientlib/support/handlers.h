// Objects a client connection keeps across server requests, by name.
//
// `Handlers` is a table of at most ten named slots. A slot keeps its name
// for the life of the table; its object (a `LastChance`) comes and goes,
// and the slot remembers whether anything failed under its name until
// `AnyErrors` is asked. Destroying an object detaches it from its slot.
//
// `KeepAlive` is polled by long waits to learn whether to go on.
#pragma once

#include "clientlib/support/strbuf.h"

class Error;
class Handler;

class KeepAlive {
 public:
  virtual ~KeepAlive() = default;
  // 0 asks the waiting operation to stop.
  virtual int IsAlive() = 0;
  virtual void Clear() {}
  // How long a wait may block before asking IsAlive again.
  virtual int PollMs() { return 500; }
};

class LastChance {
 public:
  LastChance() = default;
  LastChance(const LastChance&) = delete;
  LastChance& operator=(const LastChance&) = delete;
  // Detaches from the slot, leaving the slot's name and error count.
  virtual ~LastChance();

  void SetError() { isError = 1; }
  void SetError(Error* e);
  int IsError() const { return isError; }
  int DeleteOnRelease() const { return deleteOnRelease; }
  void Install(Handler* h) { handler = h; }

 protected:
  int deleteOnRelease = 0;

 private:
  friend class Handlers;
  Handler* handler = nullptr;
  int isError = 0;
};

class Handler {
 public:
  StrBuf name;
  int anyErrors = 0;
  LastChance* lastChance = nullptr;
};

class Handlers {
 public:
  enum { maxHandlers = 10 };

  Handlers() = default;
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;
  // Destroys every object still held.
  ~Handlers();

  // Takes the slot of this name, else the first free one, else a new one;
  // an eleventh live name fails with MsgOs::TooMany. The table owns obj from
  // then on; an object the slot still held is destroyed (its failure stays
  // counted), so a caller must not hold on to what it replaces.
  void Install(const StrPtr* name, LastChance* obj, Error* e);
  // The object of this name; a slot whose object is gone fails with
  // MsgOs::Deleted and counts an error; an unknown name fails with
  // MsgOs::NoSuch. With a null e the failures are silent.
  LastChance* Get(const StrPtr* name, Error* e);
  Handler* Find(const StrPtr* name, Error* e = nullptr);
  // The slot's error count, reset to 0.
  int AnyErrors(const StrPtr* name);
  // Marks the name failed, reserving a slot for it when it has none.
  void SetError(const StrPtr* name, Error* e);
  // Destroys the objects that asked to be deleted on release.
  void Release();

  int Count() const { return numHandlers; }

 private:
  Handler* Slot(const StrPtr* name);
  Handler* TakeSlot(const StrPtr* name, Error* e);

  int numHandlers = 0;
  Handler table[maxHandlers];
};
