/* A native thumbnail plug-in, in C: it answers .psd, .cplug and .uasset files
 * (replacing the built-in asset loader) with a red pixel, and fails for paths
 * holding "fail". "psd" without its dot never matches a request. */
#include <stdint.h>
#include <string.h>

#include "pixels.h"

static const char* handlers[] = {".psd", "psd", ".uasset", ".cplug", NULL};
static int initialised;

void _InitPlugin(void* scratch) {
  memset(scratch, 0, 8);
  initialised = 1;
}

const char** GetThumbnailHandlers(void) { return handlers; }

const unsigned char* ThumbnailHandler(const char* path, int32_t* length) {
  if (!initialised || strstr(path, "fail")) return NULL;
  *length = (int32_t)sizeof kRedPixelPng;
  return kRedPixelPng;
}
