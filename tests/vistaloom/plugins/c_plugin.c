/* A native thumbnail plug-in, in C: it answers .psd, .cplug and .uasset files
 * (replacing the built-in asset loader) with a red pixel, and fails for paths
 * holding "fail". "psd" without its dot never matches a request. For a path
 * holding "hold-", it first creates "<path>.started" and then waits (up to a
 * minute) until "<path>.go" exists: a request kept in flight for as long as a
 * test needs. Built with NO_HANDLERS it lacks GetThumbnailHandlers. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pixels.h"

static int initialised;

void _InitPlugin(void* scratch) {
  memset(scratch, 0, 8);
  initialised = 1;
}

#ifndef NO_HANDLERS
static const char* handlers[] = {".psd", "psd", ".uasset", ".cplug", NULL};

const char** GetThumbnailHandlers(void) { return handlers; }
#endif

const unsigned char* ThumbnailHandler(const char* path, int32_t* length) {
  if (!initialised || strstr(path, "fail")) return NULL;
  if (strstr(path, "hold-")) {
    char flag[4096];
    struct stat st;
    snprintf(flag, sizeof flag, "%s.started", path);
    FILE* started = fopen(flag, "w");
    if (started) fclose(started);
    snprintf(flag, sizeof flag, "%s.go", path);
    for (int i = 0; i < 6000 && stat(flag, &st) != 0; ++i) usleep(10000);
  }
  *length = (int32_t)sizeof kRedPixelPng;
  return kRedPixelPng;
}
