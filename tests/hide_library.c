/* Preloaded into the tool by the end-to-end tests to play a machine without
 * a library loaded for its format alone: dlopen() of it fails, with the
 * loader's own words for a library that is not there. The sonames hidden are
 * those listed in HIDDEN_LIBRARIES, separated by spaces, or librsvg's when it
 * is not set; where STAND_IN names a library, it is opened in their place
 * instead (misbehaving_decoder.c). Everything else is loaded as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int hidden(const char* file) {
  const char* list = getenv("HIDDEN_LIBRARIES");
  if (!list) list = "librsvg-2.so.2";
  const size_t length = strlen(file);
  for (const char* at = list; *at;) {
    const size_t word = strcspn(at, " ");
    if (word == length && strncmp(at, file, length) == 0) return 1;
    at += word;
    at += strspn(at, " ");
  }
  return 0;
}

void* dlopen(const char* file, int mode) {
  void* (*real)(const char*, int);
  *(void**)&real = dlsym(RTLD_NEXT, "dlopen"); /* POSIX's way to a function's address */
  if (file && hidden(file)) {
    const char* stand_in = getenv("STAND_IN");
    if (stand_in) return real(stand_in, mode);
    char missing[256];
    snprintf(missing, sizeof missing, "%s-is-not-installed", file);
    return real(missing, mode);
  }
  return real(file, mode);
}
