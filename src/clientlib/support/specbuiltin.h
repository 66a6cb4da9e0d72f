// What the bridge's and the scripts' spec managers share: the built-in form
// definitions by spec type, and how a tagged variable's name splits into the
// field it belongs to and its list position.
#pragma once

struct SpecBuiltin {
  const char* type;
  const char* definition;
};

// In table order. Scripts' managers hold all of them but "hotfiles".
extern const SpecBuiltin kSpecBuiltins[19];

// Where the list position of a tagged variable's name starts: the name's
// tail of digits and commas ("View12" at 4, "Lines1,3" at 5). A name
// without such a tail, or one made only of digits and commas, answers
// length.
int SpecKeyIndexAt(const char* key, int length);
