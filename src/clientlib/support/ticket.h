// The tickets file and the trust file: lines of "port=user:value" in the
// user's home folder. Each Ticket object serves one lookup, listing or
// update. Updates take a lock file beside the file, write a complete new
// file owner-only and rename it over the old one, so readers never see a
// half-written file and two processes never lose each other's entries.
//
// The user "******" stands for every user of a port only when the caller
// asks for it (`MatchAnyUser`): the program's own callers that mean every
// entry of a port. Otherwise it is a user name like any other, so a name
// taken from outside can never reach another user's ticket.
#pragma once

#include <string>
#include <vector>

#include "clientlib/support/strbuf.h"

class Error;

struct TicketItem {
  StrBuf port, user, ticket;
  int deleted = 0;
};

class TicketTable {
 public:
  // The first entry of the port (letter case ignored) for the user; with
  // anyUser, "******" on either side matches every user.
  TicketItem* GetItem(const StrPtr& port, const StrPtr& user, bool anyUser = false);
  void AddItem(const StrPtr& port, const StrPtr& user, const StrPtr& value);
  void PutItem(const StrPtr& port, const StrPtr& user, const StrPtr& value, bool anyUser = false);
  void DeleteItem(const StrPtr& port, const StrPtr& user, bool anyUser = false);
  // Drops the first entries of the port but the user's until it holds at
  // most most entries.
  void KeepAtMost(const StrPtr& port, const StrPtr& user, int most);
  const std::vector<TicketItem>& Items() const { return items; }

 private:
  std::vector<TicketItem> items;
};

class Ticket {
 public:
  explicit Ticket(const StrPtr* path) : path(path) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  // For the program's own callers only: "******" matches every user.
  void MatchAnyUser() { anyUser = true; }

  const char* GetTicket(const StrPtr& port, const StrPtr& user);
  void List(StrBuf& out);
  void ListUser(const StrPtr& user, StrBuf& out);
  // A server may name any user at a login: the file keeps at most
  // kUsersPerServer entries per server, an entry for one user more taking
  // the place of the first one listed for that server.
  static constexpr int kUsersPerServer = 16;
  void UpdateTicket(const StrPtr& port, const StrPtr& user, const StrPtr& value, int remove, Error* e);

  // A port without ":" is filed as "localhost:" and the port.
  static StrBuf NormalizePort(const StrPtr& port);

 private:
  int Init();
  void ReadTicketFile(Error* e);
  void WriteTicketFile(Error* e);

  const StrPtr* path;
  bool used = false;
  bool anyUser = false;
  TicketTable table;
  StrBuf answer;
};
