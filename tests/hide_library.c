/* Preloaded into the tool by the end-to-end tests to play a machine without
 * librsvg: dlopen() of it fails, with the loader's own words for a library
 * that is not there. Everything else is loaded as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

void* dlopen(const char* file, int mode) {
  void* (*real)(const char*, int);
  *(void**)&real = dlsym(RTLD_NEXT, "dlopen"); /* POSIX's way to a function's address */
  if (file && strcmp(file, "librsvg-2.so.2") == 0) {
    return real("librsvg-2.so.2-is-not-installed", mode);
  }
  return real(file, mode);
}
