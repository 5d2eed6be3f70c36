// The Windows Imaging Component, for what the table of formats does not read
// on Windows: WIC finds the format by itself among the codecs the system has
// (HEIF and AVIF through Windows' own extensions, camera formats) and
// converts the first frame to non-premultiplied 8-bit RGBA. A file that WIC
// has no codec for gets the build's own refusal; one that a codec finds it
// cannot read is an unsupported image, since the codecs differ from one
// system to the next: only the ones our table reads are ours to call damaged.

#include <wincodec.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "image/decode/system_codecs.h"
#include "image/limits.h"
#include "image/picture.h"

namespace iconmill {

namespace {

template <class T>
class com_ptr {
 public:
  com_ptr() = default;
  ~com_ptr() {
    if (p_) p_->Release();
  }
  com_ptr(const com_ptr&) = delete;
  com_ptr& operator=(const com_ptr&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() { return &p_; }

 private:
  T* p_ = nullptr;
};

struct com_scope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ~com_scope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

const char* wic_error_name(HRESULT hr) {
  switch (hr) {
    case WINCODEC_ERR_BADHEADER:
      return "bad header";
    case WINCODEC_ERR_UNKNOWNIMAGEFORMAT:
      return "unreadable image data";
    case WINCODEC_ERR_BADIMAGE:
      return "bad image data";
    case WINCODEC_ERR_BADSTREAMDATA:
      return "bad stream data";
    case WINCODEC_ERR_STREAMREAD:
      return "the data ends early";
    case WINCODEC_ERR_STREAMNOTAVAILABLE:
      return "stream not available";
    case WINCODEC_ERR_FRAMEMISSING:
      return "no image in the file";
    case WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT:
      return "unsupported pixel format";
    case WINCODEC_ERR_UNSUPPORTEDOPERATION:
      return "unsupported operation";
    case WINCODEC_ERR_COMPONENTNOTFOUND:
      return "no decoder for this format";
    case E_OUTOFMEMORY:
      return "out of memory";
    default:
      return nullptr;
  }
}

error wic_failure(HRESULT hr, const char* step) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  const char* name = wic_error_name(hr);
  std::string detail =
      std::string("WIC: ") + step + ": " + (name ? name : "failed") + " (" + code + ")";
  if (hr == E_OUTOFMEMORY) return make_error(error_code::out_of_memory, std::move(detail));
  // Not "damaged": what a system codec cannot read may be a valid file that
  // another version of the codec, or another codec, reads.
  return make_error(error_code::unsupported_image, std::move(detail));
}

error decode_to_picture(std::span<const uint8_t> bytes, rgba_picture& out) {
  if (bytes.empty()) return make_error(error_code::unknown_format, "the file is empty");
  if (bytes.size() > MAXDWORD) return make_error(error_code::file_too_large);
  com_scope com;
  if (FAILED(com.hr)) return wic_failure(com.hr, "starting COM");

  com_ptr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(factory.put()));
  if (FAILED(hr)) return wic_failure(hr, "creating the imaging factory");
  com_ptr<IWICStream> stream;
  hr = factory->CreateStream(stream.put());
  if (SUCCEEDED(hr)) {
    hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), DWORD(bytes.size()));
  }
  if (FAILED(hr)) return wic_failure(hr, "reading the file");

  com_ptr<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                        decoder.put());
  if (hr == WINCODEC_ERR_COMPONENTNOTFOUND) {
    return make_error(error_code::unknown_format, "no Windows Imaging Component decoder takes it");
  }
  if (FAILED(hr)) return wic_failure(hr, "opening the image");

  com_ptr<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, frame.put());
  if (FAILED(hr)) return wic_failure(hr, "reading the first frame");
  UINT width = 0, height = 0;
  hr = frame->GetSize(&width, &height);
  if (FAILED(hr)) return wic_failure(hr, "reading the size");
  if (error e = allocate_picture(width, height, out)) return e;

  com_ptr<IWICBitmapSource> rgba;
  hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.get(), rgba.put());
  if (SUCCEEDED(hr)) {
    // allocate_picture() bounds the size far below 4 GiB.
    hr = rgba->CopyPixels(nullptr, width * 4, UINT(out.pixels.size()), out.pixels.data());
  }
  if (FAILED(hr)) return wic_failure(hr, "decoding the pixels");
  return {};
}

}  // namespace

error decode_with_system_codecs(std::span<const uint8_t> bytes, icon_sink& out, error unread) {
  rgba_picture picture;
  if (error e = decode_to_picture(bytes, picture)) {
    return e.code == error_code::unknown_format ? unread : e;
  }
  return deliver_picture(picture, out);
}

}  // namespace iconmill
