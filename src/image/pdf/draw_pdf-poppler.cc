// A PDF's first page drawn with poppler through cairo, once for each icon
// size, into a square of that size, in the drawing worker (decode_pdf.cc),
// which loads poppler's GLib interface at its first document (see
// library_api.h); only poppler's headers are used at build time, for the
// types of the functions looked up.

#include <poppler.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "image/pdf/decode_pdf.h"
#include "image/pdf/pdf_drawing.h"
#include "image/sys/cairo_api.h"
#include "image/sys/library_api.h"

namespace iconmill {

const library_words pdf_library{"libpoppler-glib.so.8", "PDF", "is drawn with poppler",
                                "libpoppler-glib8", "poppler 0.82 or later"};

namespace {

// The functions used, looked up once. poppler 0.82 or later has them all
// (poppler_document_new_from_bytes is the newest); GLib's and cairo's come
// with it.
struct poppler_api : cairo_api {
  decltype(&poppler_document_new_from_bytes) new_from_bytes;
  decltype(&poppler_document_get_n_pages) n_pages;
  decltype(&poppler_document_get_page) get_page;
  decltype(&poppler_page_get_size) page_size;
  decltype(&poppler_page_render) render;
  decltype(&poppler_page_get_text) page_text;
  decltype(&poppler_error_quark) error_quark;
  decltype(&g_bytes_new_static) bytes_new_static;
  decltype(&g_bytes_unref) bytes_unref;
  decltype(&g_object_unref) object_unref;
  decltype(&g_error_free) error_free;
  decltype(&g_free) free;
};

using loaded_poppler = library_api<poppler_api>;

loaded_poppler load_poppler() {
  loaded_poppler loaded;
  static shared_library library;
  // Loaded in the drawing worker only (see shared_library.h).
  if ((loaded.failure =
           open_library(library, pdf_library, shared_library::binding::at_first_call))) {
    return loaded;
  }
  poppler_api& a = loaded.functions;
  symbol_finder find(library);
  find("poppler_document_new_from_bytes", a.new_from_bytes);
  find("poppler_document_get_n_pages", a.n_pages);
  find("poppler_document_get_page", a.get_page);
  find("poppler_page_get_size", a.page_size);
  find("poppler_page_render", a.render);
  find("poppler_page_get_text", a.page_text);
  find("poppler_error_quark", a.error_quark);
  find("g_bytes_new_static", a.bytes_new_static);
  find("g_bytes_unref", a.bytes_unref);
  find("g_object_unref", a.object_unref);
  find("g_error_free", a.error_free);
  find("g_free", a.free);
  find_cairo(find, a);
  loaded.failure = find.failure(pdf_library);
  return loaded;
}

// Loaded at the first PDF of the run, and only then.
const loaded_poppler& poppler() {
  static const loaded_poppler loaded = load_poppler();
  return loaded;
}

struct object_deleter {
  const poppler_api* api;
  void operator()(void* o) const { api->object_unref(o); }
};
template <class T>
using object_ptr = std::unique_ptr<T, object_deleter>;

struct bytes_deleter {
  const poppler_api* api;
  void operator()(GBytes* b) const { api->bytes_unref(b); }
};

bool contains(std::span<const uint8_t> bytes, std::string_view what) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find(what) != std::string_view::npos;
}

// An Illustrator file saved without "Create PDF Compatible File" is a PDF
// whose one page is Illustrator's notice that it holds no PDF content ("This
// is an Adobe® Illustrator® File that was saved without PDF Content. ..."),
// set in lines that may break anywhere, the drawing being in Illustrator's
// private data alone.
bool is_placeholder(const poppler_api& api, PopplerPage* page, std::span<const uint8_t> document) {
  if (!contains(document, "AIPrivateData")) return false;
  char* text = api.page_text(page);
  if (!text) return false;
  std::string words;  // the text with each run of white space one space
  for (const char* c = text; *c; ++c) {
    const bool space = *c == ' ' || *c == '\n' || *c == '\r' || *c == '\t';
    if (!space) {
      words += *c;
    } else if (!words.empty() && words.back() != ' ') {
      words += ' ';
    }
  }
  api.free(text);
  return words.find("without PDF Content") != std::string::npos;
}

// Draws the page, of `width` x `height` points as shown, at `size` into
// `pixels` (size * size * 4 bytes), as straight RGBA.
error draw_square(const poppler_api& api, PopplerPage* page, double width, double height,
                  uint32_t size, uint8_t* pixels) {
  const int side = int(size);
  // A surface of cairo's own making, clear, as pdftocairo's: the page's own
  // paint is all there is, with no white sheet under it.
  std::unique_ptr<cairo_surface_t, surface_deleter> surface(
      api.image_surface_create(CAIRO_FORMAT_ARGB32, side, side), surface_deleter{&api});
  if (cairo_status_t s = api.surface_status(surface.get()); s != CAIRO_STATUS_SUCCESS) {
    return damaged("PDF", std::string("cairo: ") + api.status_to_string(s));
  }
  std::unique_ptr<cairo_t, context_deleter> cr(api.create(surface.get()), context_deleter{&api});
  // The page fitted whole and centred, as a raster picture is; poppler
  // draws it from its crop box's corner, one unit a point.
  const double aspect = width / height;
  const double fit_width = aspect >= 1 ? size : size * aspect;
  const double fit_height = aspect >= 1 ? size / aspect : size;
  api.translate(cr.get(), (size - fit_width) / 2, (size - fit_height) / 2);
  api.scale(cr.get(), fit_width / width, fit_height / height);
  // As a viewer shows the page, annotations and form fields by their
  // appearance and nothing meant for print alone; poppler runs no script
  // and follows no action or link in drawing.
  api.render(page, cr.get());
  if (cairo_status_t s = api.status(cr.get()); s != CAIRO_STATUS_SUCCESS) {
    if (s == CAIRO_STATUS_NO_MEMORY) return make_error(error_code::out_of_memory, "cairo");
    return damaged("PDF", std::string("cairo: ") + api.status_to_string(s));
  }
  cr.reset();
  api.surface_flush(surface.get());
  const uint8_t* row = api.image_surface_get_data(surface.get());
  const size_t stride = size_t(api.image_surface_get_stride(surface.get()));
  for (uint32_t y = 0; y < size; ++y, row += stride, pixels += size_t{size} * 4) {
    argb32_to_rgba(row, pixels, size);
  }
  return {};
}

error opening_failure(const poppler_api& api, GError* e) {
  if (!e) return damaged("PDF", "poppler cannot open the document");
  const bool encrypted = e->domain == api.error_quark() && e->code == POPPLER_ERROR_ENCRYPTED;
  const bool broken = e->domain == api.error_quark() && e->code == POPPLER_ERROR_DAMAGED;
  std::string words = e->message ? e->message : "";
  api.error_free(e);
  if (encrypted) {
    return make_error(error_code::unsupported_image,
                      "PDF: the document is protected by a password");
  }
  // poppler's words for it are "PDF document is damaged".
  if (broken) return damaged("PDF", "no document can be read from the file");
  return damaged("PDF", words);
}

error draw_document(const poppler_api& api, std::span<const uint8_t> document,
                    std::span<const uint32_t> sizes, uint8_t* pixels) {
  // From memory: poppler then has no file of its own to resolve other
  // files against, and opens none but the fonts it draws with.
  std::unique_ptr<GBytes, bytes_deleter> bytes(
      api.bytes_new_static(document.data(), document.size()), bytes_deleter{&api});
  GError* e = nullptr;
  // No password: a document that needs one to be read is refused; one whose
  // owner password only restricts what may be done with it opens as usual.
  object_ptr<PopplerDocument> doc(api.new_from_bytes(bytes.get(), nullptr, &e),
                                  object_deleter{&api});
  if (!doc) return opening_failure(api, e);
  if (api.n_pages(doc.get()) < 1) {
    return make_error(error_code::empty_picture, "PDF: the document has no pages");
  }
  object_ptr<PopplerPage> page(api.get_page(doc.get(), 0), object_deleter{&api});
  if (!page) return damaged("PDF", "the first page cannot be read");
  if (is_placeholder(api, page.get(), document)) {
    return make_error(error_code::unsupported_image,
                      "AI: the file was saved without PDF content: save it again in Illustrator "
                      "with \"Create PDF Compatible File\" on, or export it as SVG or PNG");
  }
  // The crop box's size, turned by the page's /Rotate as it is drawn.
  double width = 0, height = 0;
  api.page_size(page.get(), &width, &height);
  if (!(width > 0 && height > 0) || !std::isfinite(width) || !std::isfinite(height)) {
    return make_error(error_code::empty_picture, "PDF: the first page is " + number_text(width) +
                                                     " x " + number_text(height) + " points");
  }
  for (const uint32_t size : sizes) {
    if (error failed = draw_square(api, page.get(), width, height, size, pixels)) return failed;
    pixels += size_t{size} * size * 4;
  }
  return {};
}

}  // namespace

error draw_pdf_document(std::span<const uint8_t> document, std::span<const uint32_t> sizes,
                        uint8_t* pixels) {
  // Loaded at the worker's first document, and kept for its life: the
  // parent never maps poppler, so starting a worker copies little.
  const loaded_poppler& loaded = poppler();
  if (loaded.failure) return loaded.failure;
  return draw_document(loaded.functions, document, sizes, pixels);
}

}  // namespace iconmill
