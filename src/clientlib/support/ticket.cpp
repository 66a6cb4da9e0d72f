/*
 * Keeps login tickets in a text file with one "port=user:ticket" line for each entry. Lookups and
 * listings load the file into the table and answer from there. An update takes a lock file, loads
 * the current entries, changes the table and replaces the ticket file through a temporary one.
 * Entries are only marked as deleted in memory and disappear when the file is written. Init lets a
 * Ticket object do this work once, so each further operation needs a new object.
 */
#include "clientlib/support/ticket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "clientlib/msgs/msgsupp.h"
#include "clientlib/support/error.h"

namespace {

// Each of these is six characters long, the prefix length that ParseLine compares.
const char* const kTrusted = "**++**";
const char* const kReplacement = "++++++";
const char* const kAnyUser = "******";

// With anyUser set, "******" on either side matches every name. Otherwise the names must compare
// equal.
bool UserMatches(const StrPtr& a, const StrPtr& b, bool anyUser) {
  if (anyUser && (!strcmp(a.Text(), kAnyUser) || !strcmp(b.Text(), kAnyUser))) return true;
  return !StrPtr::SCompare(a.Text(), b.Text());
}

// A newline inside a value would split its entry in two. The cast keeps bytes from 0x80 up, as in
// UTF-8 names, from counting as negative and so as control characters.
bool HasControl(const StrPtr& s) {
  for (int i = 0; i < s.Length(); ++i)
    if (static_cast<unsigned char>(s.Text()[i]) < 0x20 || s.Text()[i] == 0x7f) return true;
  return false;
}

// Splits one line; false for a line that holds no entry.
bool ParseLine(const std::string& line, TicketItem& item) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  std::string rest = line.substr(eq + 1);
  size_t colon;
  // A user name may contain colons, so the last one normally splits: "a:b:T" is user "a:b" with
  // ticket "T". After one of the three special prefixes the first colon splits, so there the
  // ticket may contain colons.
  if (!rest.compare(0, 6, kTrusted) || !rest.compare(0, 6, kReplacement) || !rest.compare(0, 6, kAnyUser))
    colon = rest.find(':');
  else
    colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  item.port.Set(line.substr(0, eq).c_str());
  item.user.Set(rest.substr(0, colon).c_str());
  item.ticket.Set(rest.substr(colon + 1).c_str());
  return true;
}

}  // namespace

// The first match in table order wins. The result points into the table, and null means no match.
TicketItem* TicketTable::GetItem(const StrPtr& port, const StrPtr& user, bool anyUser) {
  for (TicketItem& it : items)
    if (!StrPtr::CCompare(it.port.Text(), port.Text()) && UserMatches(it.user, user, anyUser)) return &it;
  return nullptr;
}

void TicketTable::AddItem(const StrPtr& port, const StrPtr& user, const StrPtr& value) {
  TicketItem it;
  it.port = port;
  it.user = user;
  it.ticket = value;
  items.push_back(it);
}

void TicketTable::PutItem(const StrPtr& port, const StrPtr& user, const StrPtr& value, bool anyUser) {
  if (TicketItem* it = GetItem(port, user, anyUser)) {
    it->ticket = value;
    // The match may have come through the any-user name, so the entry takes the given name too and
    // no second entry is added.
    it->user = user;
    return;
  }
  AddItem(port, user, value);
}

// Only marks the entry, and WriteTicketFile leaves it out. Without a match nothing happens.
void TicketTable::DeleteItem(const StrPtr& port, const StrPtr& user, bool anyUser) {
  if (TicketItem* it = GetItem(port, user, anyUser)) it->deleted = 1;
}

// Marks entries of other users from the front of the table, where those loaded or added first
// stand, until the limit holds. With four held and a limit of three, one is marked. The given
// user's own entry is never chosen, so the count can stay above a very low limit.
void TicketTable::KeepAtMost(const StrPtr& port, const StrPtr& user, int most) {
  int held = 0;
  for (const TicketItem& it : items)
    if (!it.deleted && !StrPtr::CCompare(it.port.Text(), port.Text())) ++held;
  for (TicketItem& it : items) {
    if (held <= most) break;
    if (it.deleted || StrPtr::CCompare(it.port.Text(), port.Text()) || UserMatches(it.user, user, false)) continue;
    it.deleted = 1;
    --held;
  }
}

// "1666" becomes "localhost:1666". Lookups and updates both pass through here, so the two
// spellings find the same entry.
StrBuf Ticket::NormalizePort(const StrPtr& port) {
  if (strchr(port.Text(), ':')) return StrBuf(port);
  StrBuf out("localhost:");
  out << port;
  return out;
}

// Nonzero tells the caller to stop: no path, a directory at the path, or an object already used. A
// second load would append the same entries to the table again. A file that does not exist yet is
// accepted.
int Ticket::Init() {
  if (used || !path || !path->Length()) return 1;
  used = true;
  struct stat st {};
  if (stat(path->Text(), &st) == 0 && S_ISDIR(st.st_mode)) return 1;
  return 0;
}

void Ticket::ReadTicketFile(Error* e) {
  int fd = open(path->Text(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file means no tickets yet and is no error.
    if (errno != ENOENT) e->Sys("open", path->Text());
    return;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e->Sys("read", path->Text());
      close(fd);
      return;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    // The last line may lack a newline.
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    TicketItem item;
    if (ParseLine(line, item)) table.AddItem(item.port, item.user, item.ticket);
    start = end + 1;
  }
}

const char* Ticket::GetTicket(const StrPtr& port, const StrPtr& user) {
  if (Init()) return nullptr;
  Error e;
  ReadTicketFile(&e);
  if (e.Test()) return nullptr;
  TicketItem* it = table.GetItem(NormalizePort(port), user, anyUser);
  if (!it) return nullptr;
  // The text is kept in the object, so the returned pointer does not outlive it.
  answer = it->ticket;
  return answer.Text();
}

void Ticket::List(StrBuf& out) {
  if (Init()) return;
  Error e;
  ReadTicketFile(&e);
  if (e.Test()) return;
  for (const TicketItem& it : table.Items()) out << it.port << " (" << it.user << ") " << it.ticket << "\n";
}

void Ticket::ListUser(const StrPtr& user, StrBuf& out) {
  if (Init()) return;
  Error e;
  ReadTicketFile(&e);
  if (e.Test()) return;
  // Compares names exactly, so an any-user entry is not listed for other names.
  for (const TicketItem& it : table.Items())
    if (!strcmp(it.user.Text(), user.Text())) out << it.port << " " << it.ticket << "\n";
}

void Ticket::WriteTicketFile(Error* e) {
  StrBuf dir(*path);
  const char* slash = strrchr(path->Text(), '/');
  if (slash) {
    // Keeps the slash, so the temporary file lands in the same directory. A rename replaces a file
    // in one step only within one file system.
    dir.SetLength(static_cast<int>(slash - path->Text()) + 1);
    dir.Terminate();
  } else {
    dir.Set("");
  }
  unsigned char rnd[8] = {};
  if (getrandom(rnd, sizeof(rnd), 0) != sizeof(rnd)) {
    e->Sys("getrandom", path->Text());
    return;
  }
  StrBuf temp(dir);
  temp << ".tmp.";
  static const char hex[] = "0123456789abcdef";
  for (unsigned char b : rnd) {
    // Two hex digits for each random byte: 0xA7 gives "a7", so the name ends in sixteen digits.
    char pair[3] = {hex[b >> 4], hex[b & 15], 0};
    temp << pair;
  }
  // O_EXCL makes the open fail if the name already exists, and the mode limits access to the owner
  // from the start.
  int fd = open(temp.Text(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    e->Sys("open", temp.Text());
    return;
  }
  std::string text;
  for (const TicketItem& it : table.Items())
    if (!it.deleted) {
      text += it.port.Text();
      text += "=";
      text += it.user.Text();
      text += ":";
      text += it.ticket.Text();
      text += "\n";
    }
  size_t off = 0;
  bool ok = true;
  // write may take only part of the text, so the loop goes on from the offset reached.
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!ok || fsync(fd) != 0) {
    e->Sys("write", temp.Text());
    close(fd);
    unlink(temp.Text());
    return;
  }
  // The read-only mode does not block later updates, because a rename needs write access to the
  // directory and not to the file.
  fchmod(fd, 0400);
  close(fd);
  if (rename(temp.Text(), path->Text()) != 0) {
    e->Sys("rename", path->Text());
    unlink(temp.Text());
  }
}

void Ticket::UpdateTicket(const StrPtr& port, const StrPtr& user, const StrPtr& value, int remove, Error* e) {
  // ParseLine splits at the first "=", so a port with that sign would read back wrongly. User and
  // value may contain it.
  if (HasControl(port) || HasControl(user) || HasControl(value) || strchr(port.Text(), '=')) {
    e->Set(MsgSupp::TicketBadValue) << port << (path ? *path : StrBuf());
    return;
  }
  // The line format splits at ':' by the kind of user; an entry that would
  // read back as another user or value would be lost at the next lookup.
  if (!remove) {
    // For user "bob" and value "x:y" the line reads back as user "bob:x", so it is refused.
    // Removal writes no such entry and skips this check.
    std::string line = std::string(port.Text()) + "=" + user.Text() + ":" + value.Text();
    TicketItem back;
    if (!ParseLine(line, back) || strcmp(back.user.Text(), user.Text()) || strcmp(back.ticket.Text(), value.Text())) {
      e->Set(MsgSupp::TicketColon) << port << (path ? *path : StrBuf());
      return;
    }
  }
  if (Init()) return;
  // The lock is on a separate file because the ticket file itself is replaced by the rename, and a
  // lock on it would stay with the old file.
  StrBuf lockPath(*path);
  lockPath << ".lck";
  int lock = -1;
  for (;;) {
    lock = open(lockPath.Text(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
      StrBuf text;
      e->Set(MsgSupp::FatalLockError) << lockPath << Error::StrError(text);
      return;
    }
    // Waits for another process's update; the lock goes with the descriptor.
    int r;
    while ((r = flock(lock, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      StrBuf text;
      e->Set(MsgSupp::FatalLockError) << lockPath << Error::StrError(text);
      close(lock);
      return;
    }
    // The previous holder removes the lock file when done: a lock on a file
    // no longer at the path guards nothing, so take the new one.
    struct stat held {}, now {};
    if (fstat(lock, &held) == 0 && lstat(lockPath.Text(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev)
      break;
    close(lock);
  }
  // Loaded under the lock, so entries written by other processes in the meantime are kept.
  ReadTicketFile(e);
  // After a failed read the table may be incomplete, and writing it would drop entries from the
  // file.
  if (!e->Test()) {
    StrBuf p = NormalizePort(port);
    if (remove)
      table.DeleteItem(p, user, anyUser);
    else {
      table.PutItem(p, user, value, anyUser);
      // Runs after PutItem so that the new entry is counted against the limit.
      table.KeepAtMost(p, user, kUsersPerServer);
    }
    WriteTicketFile(e);
  }
  // Removed while the lock is still held. After the close, this could delete a lock file that
  // another process has just locked.
  unlink(lockPath.Text());
  close(lock);
}
