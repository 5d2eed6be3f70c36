// JBIG (fax-coded bilevel TIFF) is left out of the executables: libtiff
// decodes it with jbigkit, which is GPL-2+, and the program is MIT-licensed.
// Debian's static libtiff names the codec's start in its table of codecs;
// this definition stands in for libtiff's own, so that the linker takes
// neither libtiff's JBIG codec nor jbigkit. It claims the codec is set up and
// leaves libtiff's refusing defaults in place, as libtiff does for a codec
// built without (the Windows build's libtiff is configured without JBIG);
// decode_tiff refuses a JBIG picture by name before anything is decoded, on
// both builds alike.

#include <tiffio.h>

extern "C" int TIFFInitJBIG(TIFF*, int) { return 1; }
