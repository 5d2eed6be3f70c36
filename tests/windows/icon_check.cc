// Reads an icon back with Windows' own facilities -- the system icon loader
// (LoadImageW + GetIconInfo + GetDIBits) and WIC's ICO decoder -- and compares
// every image in it with the pixels that were meant to be written.
//
//   icon_check ICON_PATH EXPECTED_PREFIX
//
// An ICON_PATH ending in ".exe" is a program whose icon resource number 1
// (the one Explorer shows) is read with the loader alone, from the module
// loaded as data.
//
// For each size s in 256, 16, 32, 48, 64, 128 (the order of the icon's
// directory), EXPECTED_PREFIX.<s>.rgba holds exactly s*s*4 bytes: the expected
// non-premultiplied RGBA, rows top to bottom.
//
// Prints one line per check ("loader 16: ok", "wic frame 1 (16): FAIL ...",
// failures with the first differing pixel and HRESULT / GetLastError values in
// hex), plus "info" and "note" lines that do not count.
// Exit status: 0 when every check passes, 1 when any fails, 2 on a usage error
// (wrong arguments, an expected-pixel file that is missing or has the wrong
// length).
//
// Self-contained on purpose: it must not share code with the tool it checks.
// Build (MinGW-w64): -municode, link windowscodecs ole32 gdi32 user32.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <wincodec.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Our own copy of the sizes, in directory order: this is an independent check.
constexpr std::array<int, 6> icon_sizes = {256, 16, 32, 48, 64, 128};
// The size whose entry is a PNG; the others are 32-bit DIBs with an AND mask.
constexpr int png_entry_size = 256;

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string hex(unsigned long v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", v);
  return buf;
}

std::string hresult(HRESULT hr) { return "hr=" + hex(static_cast<unsigned long>(hr)); }

std::string last_error() { return "GetLastError=" + hex(GetLastError()); }

std::string guid_text(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), unsigned(g.Data2), unsigned(g.Data3),
                unsigned(g.Data4[0]), unsigned(g.Data4[1]), unsigned(g.Data4[2]),
                unsigned(g.Data4[3]), unsigned(g.Data4[4]), unsigned(g.Data4[5]),
                unsigned(g.Data4[6]), unsigned(g.Data4[7]));
  return buf;
}

std::string pixel_format_name(const GUID& g) {
  struct named {
    const GUID* guid;
    const char* name;
  };
  static const named known[] = {
      {&GUID_WICPixelFormat32bppBGRA, "32bppBGRA"},
      {&GUID_WICPixelFormat32bppPBGRA, "32bppPBGRA"},
      {&GUID_WICPixelFormat32bppRGBA, "32bppRGBA"},
      {&GUID_WICPixelFormat32bppPRGBA, "32bppPRGBA"},
      {&GUID_WICPixelFormat32bppBGR, "32bppBGR"},
      {&GUID_WICPixelFormat24bppBGR, "24bppBGR"},
      {&GUID_WICPixelFormat8bppIndexed, "8bppIndexed"},
  };
  for (const named& k : known) {
    if (IsEqualGUID(*k.guid, g)) return k.name;
  }
  return guid_text(g);
}

// Owns one COM interface pointer.
template <class T>
class com_ptr {
 public:
  com_ptr() = default;
  com_ptr(const com_ptr&) = delete;
  com_ptr& operator=(const com_ptr&) = delete;
  ~com_ptr() { reset(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Releases what is held and returns the slot for a function that fills it.
  T** put() {
    reset();
    return &p_;
  }

 private:
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* p_ = nullptr;
};

// Pairs CoInitializeEx with CoUninitialize when it succeeded.
class com_scope {
 public:
  com_scope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  com_scope(const com_scope&) = delete;
  com_scope& operator=(const com_scope&) = delete;
  ~com_scope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

class gdi_object {
 public:
  explicit gdi_object(HGDIOBJ h) : h_(h) {}
  gdi_object(const gdi_object&) = delete;
  gdi_object& operator=(const gdi_object&) = delete;
  ~gdi_object() {
    if (h_) DeleteObject(h_);
  }

 private:
  HGDIOBJ h_;
};

class memory_dc {
 public:
  memory_dc() : dc_(CreateCompatibleDC(nullptr)) {}
  memory_dc(const memory_dc&) = delete;
  memory_dc& operator=(const memory_dc&) = delete;
  ~memory_dc() {
    if (dc_) DeleteDC(dc_);
  }
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

class icon_handle {
 public:
  explicit icon_handle(HICON h) : h_(h) {}
  icon_handle(const icon_handle&) = delete;
  icon_handle& operator=(const icon_handle&) = delete;
  ~icon_handle() {
    if (h_) DestroyIcon(h_);
  }

 private:
  HICON h_;
};

// Compares s*s RGBA pixels. Returns "" when equal, else the first differing
// pixel (in reading order) and how many differ.
std::string compare_rgba(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int s) {
  size_t differing = 0;
  std::string first;
  for (int y = 0; y < s; ++y) {
    for (int x = 0; x < s; ++x) {
      const size_t i = (size_t(y) * size_t(s) + size_t(x)) * 4;
      if (got[i] == want[i] && got[i + 1] == want[i + 1] && got[i + 2] == want[i + 2] &&
          got[i + 3] == want[i + 3])
        continue;
      if (differing++ == 0) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "pixel %d,%d got %u,%u,%u,%u want %u,%u,%u,%u", x, y, got[i],
                      got[i + 1], got[i + 2], got[i + 3], want[i], want[i + 1], want[i + 2],
                      want[i + 3]);
        first = buf;
      }
    }
  }
  if (differing == 0) return {};
  return first + " (" + std::to_string(differing) + " of " + std::to_string(size_t(s) * size_t(s)) +
         " pixels differ)";
}

// Swaps the first and third byte of each 4-byte pixel (BGRA <-> RGBA).
void swap_red_blue(std::vector<uint8_t>& pixels) {
  for (size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

bool report(const std::string& what, const std::string& failure) {
  if (failure.empty()) {
    std::printf("%s: ok\n", what.c_str());
    return true;
  }
  std::printf("%s: FAIL %s\n", what.c_str(), failure.c_str());
  return false;
}

// Reads the colour bitmap of an icon as top-down BGRA, converted to RGBA.
// Returns "" on success, else why not.
std::string read_colour_bitmap(HDC dc, HBITMAP bitmap, int s, std::vector<uint8_t>& rgba) {
  if (!bitmap) return "GetIconInfo gave no colour bitmap (monochrome icon)";
  BITMAP bm{};
  if (GetObjectW(bitmap, sizeof bm, &bm) != int(sizeof bm))
    return "GetObjectW(hbmColor) failed, " + last_error();
  if (bm.bmWidth != s || bm.bmHeight != s) {
    return "colour bitmap is " + std::to_string(bm.bmWidth) + "x" + std::to_string(bm.bmHeight) +
           ", want " + std::to_string(s) + "x" + std::to_string(s);
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = s;
  info.bmiHeader.biHeight = -s;  // negative: rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  rgba.assign(size_t(s) * size_t(s) * 4, 0);
  const int lines = GetDIBits(dc, bitmap, 0, UINT(s), rgba.data(), &info, DIB_RGB_COLORS);
  if (lines != s)
    return "GetDIBits(hbmColor) returned " + std::to_string(lines) + " lines, " + last_error();
  swap_red_blue(rgba);
  if (bm.bmBitsPixel != 32) {
    // A colour bitmap of fewer bits per pixel cannot carry alpha; the pixel
    // comparison will show that, this says why.
    std::printf("note: loader %d colour bitmap is %u bpp\n", s, unsigned(bm.bmBitsPixel));
  }
  return {};
}

// Reads the AND mask of a colour icon: set[y*s+x] is true where the mask bit
// is 1 (the pixel is transparent). Returns "" on success, else why not.
std::string read_mask_bitmap(HDC dc, HBITMAP bitmap, int s, std::vector<bool>& set) {
  if (!bitmap) return "GetIconInfo gave no mask bitmap";
  BITMAP bm{};
  if (GetObjectW(bitmap, sizeof bm, &bm) != int(sizeof bm))
    return "GetObjectW(hbmMask) failed, " + last_error();
  if (bm.bmWidth != s || bm.bmHeight != s) {
    return "mask bitmap is " + std::to_string(bm.bmWidth) + "x" + std::to_string(bm.bmHeight) +
           ", want " + std::to_string(s) + "x" + std::to_string(s);
  }
  if (bm.bmBitsPixel != 1)
    return "mask bitmap is " + std::to_string(bm.bmBitsPixel) + " bpp, want 1";
  // Room for the header plus the two colour-table entries of a 1 bpp DIB.
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colours[2];
  } info{};
  info.header.biSize = sizeof(BITMAPINFOHEADER);
  info.header.biWidth = s;
  info.header.biHeight = -s;
  info.header.biPlanes = 1;
  info.header.biBitCount = 1;
  info.header.biCompression = BI_RGB;
  const size_t stride = (size_t(s) + 31) / 32 * 4;  // DIB rows are padded to 32 bits
  std::vector<uint8_t> bits(stride * size_t(s), 0);
  const int lines = GetDIBits(dc, bitmap, 0, UINT(s), bits.data(),
                              reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
  if (lines != s)
    return "GetDIBits(hbmMask) returned " + std::to_string(lines) + " lines, " + last_error();
  // GetDIBits fills the colour table: for a monochrome bitmap, index 0 is
  // black (bit clear) and index 1 white (bit set). Read through the table so
  // that an unexpected table cannot invert the result silently.
  bool white[2];
  for (int i = 0; i < 2; ++i) {
    const RGBQUAD& c = info.colours[i];
    white[i] = c.rgbRed != 0 || c.rgbGreen != 0 || c.rgbBlue != 0;
  }
  if (white[0] == white[1]) return "mask colour table has two equal entries";
  set.assign(size_t(s) * size_t(s), false);
  for (int y = 0; y < s; ++y) {
    for (int x = 0; x < s; ++x) {
      const int index = (bits[size_t(y) * stride + size_t(x) / 8] >> (7 - x % 8)) & 1;
      set[size_t(y) * size_t(s) + size_t(x)] = white[index];
    }
  }
  return {};
}

// Checks the mask against the expected alpha: set exactly where alpha is 0.
std::string compare_mask(const std::vector<bool>& set, const std::vector<uint8_t>& want, int s) {
  size_t differing = 0;
  std::string first;
  for (int y = 0; y < s; ++y) {
    for (int x = 0; x < s; ++x) {
      const size_t i = size_t(y) * size_t(s) + size_t(x);
      const bool want_set = want[i * 4 + 3] == 0;
      if (set[i] == want_set) continue;
      if (differing++ == 0) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "pixel %d,%d mask bit %d, want %d (alpha %u)", x, y,
                      int(set[i]), int(want_set), want[i * 4 + 3]);
        first = buf;
      }
    }
  }
  if (differing == 0) return {};
  return first + " (" + std::to_string(differing) + " of " + std::to_string(size_t(s) * size_t(s)) +
         " pixels differ)";
}

// The system icon loader at size s, from the file or, with a module, from
// its icon resource 1: colour pixels, then the mask.
// Returns the number of failed checks.
int check_loader(const std::wstring& icon_path, HMODULE module, int s,
                 const std::vector<uint8_t>& want) {
  const std::string what = "loader " + std::to_string(s);
  const std::string mask_what = what + " mask";
  HANDLE loaded = module
                      ? LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, s, s, 0)
                      : LoadImageW(nullptr, icon_path.c_str(), IMAGE_ICON, s, s, LR_LOADFROMFILE);
  if (!loaded) {
    const std::string why = "LoadImageW failed, " + last_error();
    report(what, why);
    report(mask_what, why);
    return 2;
  }
  HICON icon = static_cast<HICON>(loaded);
  icon_handle icon_owner(icon);
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) {
    const std::string why = "GetIconInfo failed, " + last_error();
    report(what, why);
    report(mask_what, why);
    return 2;
  }
  // GetIconInfo hands over copies of both bitmaps; the caller deletes them.
  gdi_object colour_owner(info.hbmColor);
  gdi_object mask_owner(info.hbmMask);
  if (!info.fIcon) {
    report(what, "GetIconInfo says this is a cursor");
    report(mask_what, "GetIconInfo says this is a cursor");
    return 2;
  }
  memory_dc dc;
  if (!dc.get()) {
    const std::string why = "CreateCompatibleDC failed, " + last_error();
    report(what, why);
    report(mask_what, why);
    return 2;
  }
  int failures = 0;
  std::vector<uint8_t> got;
  std::string why = read_colour_bitmap(dc.get(), info.hbmColor, s, got);
  if (why.empty()) why = compare_rgba(got, want, s);
  failures += report(what, why) ? 0 : 1;

  std::vector<bool> set;
  why = read_mask_bitmap(dc.get(), info.hbmMask, s, set);
  if (why.empty()) why = compare_mask(set, want, s);
  if (s == png_entry_size) {
    // A PNG entry stores no AND mask: the one GetIconInfo returns is made up
    // by the loader by its own rule (Wine 8 sets the bit wherever alpha is
    // below 255, and nowhere when all alpha is 0), so it is shown but says
    // nothing about the file and is not counted.
    std::printf("%s: info, not counted (a PNG entry stores no mask): %s\n", mask_what.c_str(),
                why.empty() ? "set exactly where alpha is 0" : why.c_str());
  } else {
    failures += report(mask_what, why) ? 0 : 1;
  }
  return failures;
}

// Decodes frame `index` of the icon with WIC and compares it with `want`
// (size s). Returns "" when it matches, else why not.
std::string check_wic_frame(IWICBitmapDecoder* decoder, UINT index, int s,
                            const std::vector<uint8_t>& want) {
  com_ptr<IWICBitmapFrameDecode> frame;
  HRESULT hr = decoder->GetFrame(index, frame.put());
  if (FAILED(hr)) return "GetFrame failed, " + hresult(hr);
  UINT width = 0, height = 0;
  hr = frame->GetSize(&width, &height);
  if (FAILED(hr)) return "GetSize failed, " + hresult(hr);
  if (width != UINT(s) || height != UINT(s)) {
    return "frame is " + std::to_string(width) + "x" + std::to_string(height) + ", want " +
           std::to_string(s) + "x" + std::to_string(s);
  }
  WICPixelFormatGUID native{};
  hr = frame->GetPixelFormat(&native);
  if (FAILED(hr)) return "GetPixelFormat failed, " + hresult(hr);
  if (!IsEqualGUID(native, GUID_WICPixelFormat32bppBGRA)) {
    // Converting from a premultiplied format cannot restore every colour
    // exactly, so a mismatch after such a note says more about the format
    // than about the icon.
    const bool premultiplied = IsEqualGUID(native, GUID_WICPixelFormat32bppPBGRA) ||
                               IsEqualGUID(native, GUID_WICPixelFormat32bppPRGBA);
    std::printf("note: wic frame %u (%d) native pixel format is %s%s\n", index, s,
                pixel_format_name(native).c_str(), premultiplied ? " (premultiplied)" : "");
  }
  // 32bppBGRA is the ICO decoder's own format, so for it the conversion is a
  // pass-through and the pixels compared are the decoder's.
  com_ptr<IWICBitmapSource> converted;
  hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.get(), converted.put());
  if (FAILED(hr)) return "WICConvertBitmapSource to 32bppBGRA failed, " + hresult(hr);
  std::vector<uint8_t> got(size_t(s) * size_t(s) * 4, 0);
  hr = converted->CopyPixels(nullptr, UINT(s) * 4, UINT(got.size()), got.data());
  if (FAILED(hr)) return "CopyPixels failed, " + hresult(hr);
  swap_red_blue(got);
  return compare_rgba(got, want, s);
}

// WIC's ICO decoder: container format, frame count, then each frame.
// Returns the number of failed checks.
int check_wic(const std::wstring& icon_path, const std::vector<std::vector<uint8_t>>& want) {
  const int all = 2 + int(icon_sizes.size());
  com_scope com;
  if (FAILED(com.result())) {
    report("wic", "CoInitializeEx failed, " + hresult(com.result()));
    return all;
  }
  com_ptr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.put()));
  if (FAILED(hr)) {
    report("wic", "CoCreateInstance(CLSID_WICImagingFactory) failed, " + hresult(hr));
    return all;
  }
  com_ptr<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromFilename(icon_path.c_str(), nullptr, GENERIC_READ,
                                          WICDecodeMetadataCacheOnDemand, decoder.put());
  if (FAILED(hr)) {
    report("wic", "CreateDecoderFromFilename failed, " + hresult(hr));
    return all;
  }
  int failures = 0;
  GUID container{};
  hr = decoder->GetContainerFormat(&container);
  std::string why;
  if (FAILED(hr)) {
    why = "GetContainerFormat failed, " + hresult(hr);
  } else if (!IsEqualGUID(container, GUID_ContainerFormatIco)) {
    why = "container format " + guid_text(container) + ", want GUID_ContainerFormatIco";
  }
  failures += report("wic container", why) ? 0 : 1;

  UINT count = 0;
  hr = decoder->GetFrameCount(&count);
  why.clear();
  if (FAILED(hr)) {
    why = "GetFrameCount failed, " + hresult(hr);
    count = 0;
  } else if (count != icon_sizes.size()) {
    why = "got " + std::to_string(count) + " frames, want " + std::to_string(icon_sizes.size());
  }
  failures += report("wic frame count", why) ? 0 : 1;

  for (size_t i = 0; i < icon_sizes.size(); ++i) {
    const int s = icon_sizes[i];
    const std::string what = "wic frame " + std::to_string(i) + " (" + std::to_string(s) + ")";
    why = i < count ? check_wic_frame(decoder.get(), UINT(i), s, want[i]) : "no such frame";
    failures += report(what, why) ? 0 : 1;
  }
  return failures;
}

// Reads EXPECTED_PREFIX.<s>.rgba. Returns "" on success, else why not.
std::string read_expected(const std::wstring& prefix, int s, std::vector<uint8_t>& pixels) {
  const std::wstring path = prefix + L"." + std::to_wstring(s) + L".rgba";
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return "cannot open " + utf8(path);
  const size_t want = size_t(s) * size_t(s) * 4;
  pixels.assign(want + 1, 0);  // one byte more, to notice a file that is too long
  const size_t got = std::fread(pixels.data(), 1, pixels.size(), f);
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error) return "error reading " + utf8(path);
  if (got != want) {
    return utf8(path) + " has " +
           (got > want ? "more than " + std::to_string(want) : std::to_string(got)) +
           " bytes, want " + std::to_string(want);
  }
  pixels.resize(want);
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Lines end in "\n" alone, not the C runtime's text-mode "\r\n", so that a
  // harness (often on Linux, through Wine) can match them as they are.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (argc != 3) {
    std::fprintf(stderr, "usage: icon_check ICON_PATH EXPECTED_PREFIX\n");
    return 2;
  }
  const std::wstring icon_path = argv[1];
  const std::wstring prefix = argv[2];

  std::vector<std::vector<uint8_t>> want(icon_sizes.size());
  for (size_t i = 0; i < icon_sizes.size(); ++i) {
    const std::string why = read_expected(prefix, icon_sizes[i], want[i]);
    if (!why.empty()) {
      std::fprintf(stderr, "icon_check: %s\n", why.c_str());
      return 2;
    }
  }

  const bool program =
      icon_path.size() > 4 && _wcsicmp(icon_path.c_str() + icon_path.size() - 4, L".exe") == 0;
  HMODULE module = nullptr;
  if (program) {
    module = LoadLibraryExW(icon_path.c_str(), nullptr,
                            LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) {
      std::printf("module: FAIL LoadLibraryExW failed, %s\n", last_error().c_str());
      return 1;
    }
  }
  int failures = 0;
  for (size_t i = 0; i < icon_sizes.size(); ++i)
    failures += check_loader(icon_path, module, icon_sizes[i], want[i]);
  if (module) {
    FreeLibrary(module);
  } else {
    failures += check_wic(icon_path, want);
  }
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
