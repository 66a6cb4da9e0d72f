// SQLite's text functions, bounded for a script's databases.
//
// One call of an SQL function is one step of SQLite's machine: neither the
// progress handler nor an interrupt reaches inside it. SQLite's own `instr`,
// `replace` and `trim` compare their pattern or character set at every
// position of their text (a product of the two lengths), and its `printf`
// makes `%.Nc` one character at a time, N times, also after its output has
// failed. On a script's database these functions answer as SQLite's do, in
// time linear in their text and output (the set of a `trim` is sorted once,
// n log n); their memory comes from SQLite's allocator, which the memory
// cap counts, and their long loops ask stop() whether the script must end.
// LIKE and GLOB take patterns of at most 64 bytes: their cost is the
// pattern's length times the subject's, and they stay SQLite's.
#pragma once

struct sqlite3;

// Applies the bounds to db. stop(arg) answers non-zero when the script
// must end (null: never); a function that sees it fails with
// SQLITE_INTERRUPT. Returns SQLite's code.
int BoundTextSteps(sqlite3* db, int (*stop)(void*), void* arg);
