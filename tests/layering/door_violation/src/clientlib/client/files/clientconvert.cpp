// A service that renames a file of its own into place itself, around the
// gate: the check of the one door finds it.
#include <cstdio>
#include <fcntl.h>

void ConvertAroundTheGate(int dir, const char *temp, const char *name) {
  renameat(dir, temp, dir, name);
}
