/* Stands in for libavif and libheif in the end-to-end tests of the decoding
 * worker (hide_library.c opens it in their place): it links both, so every
 * function the tool looks up is theirs but the one that decodes the picture,
 * avifDecoderNextImage() or heif_decode_image(), which misbehaves as
 * MISBEHAVIOUR says: "crash" (a segmentation fault) or "hoard" (resident
 * memory without end). It does so once a run of the tool: the file named by
 * MISBEHAVE_ONCE is made then, and the next call, in the fresh worker that
 * follows, decodes as the library would. */
#define _GNU_SOURCE
#include <avif/avif.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <libheif/heif.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int misbehave(void) {
  const char* once = getenv("MISBEHAVE_ONCE");
  if (!once) return 1;
  const int fd = open(once, O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

static void misbehaviour(void) {
  const char* how = getenv("MISBEHAVIOUR");
  if (how && strcmp(how, "hoard") == 0) {
    for (;;) {
      char* p = malloc(64 << 20);
      if (p) memset(p, 1, 64 << 20);
    }
  }
  raise(SIGSEGV);
}

avifResult avifDecoderNextImage(avifDecoder* decoder) {
  if (misbehave()) misbehaviour();
  avifResult (*real)(avifDecoder*);
  *(void**)&real = dlsym(RTLD_NEXT, "avifDecoderNextImage");
  return real(decoder);
}

struct heif_error heif_decode_image(const struct heif_image_handle* in_handle,
                                    struct heif_image** out_img, enum heif_colorspace colorspace,
                                    enum heif_chroma chroma,
                                    const struct heif_decoding_options* options) {
  if (misbehave()) misbehaviour();
  struct heif_error (*real)(const struct heif_image_handle*, struct heif_image**,
                            enum heif_colorspace, enum heif_chroma,
                            const struct heif_decoding_options*);
  *(void**)&real = dlsym(RTLD_NEXT, "heif_decode_image");
  return real(in_handle, out_img, colorspace, chroma, options);
}
