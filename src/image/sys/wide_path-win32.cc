/*
 * Converts Windows UTF-16 strings to WTF-8 and back, and finds the running program's folder.
 * narrow_path joins each valid surrogate pair into one code point and writes every code point as
 * one to four bytes. widen_path reads those sequences back and splits code points above U+FFFF
 * into pairs again, so a string narrowed and then widened comes back unchanged. program_folder
 * grows its buffer until the module's file name fits, then keeps everything up to the last
 * separator.
 */
#include <windows.h>

#include <cstdint>

#include "image/sys/wide_path.h"

namespace iconmill {

std::string narrow_path(const std::wstring& wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    uint32_t c = uint16_t(wide[i]);
    // A high surrogate joins only with a low one right after it; alone, it falls through and is
    // written as three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size()) {
      const uint32_t low = uint16_t(wide[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | c >> 6);
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {  // includes unpaired surrogates, as WTF-8 does
      out += char(0xE0 | c >> 12);
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | c >> 18);
      out += char(0x80 | (c >> 12 & 0x3F));
      out += char(0x80 | (c >> 6 & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring widen_path(const std::string& wtf8) {
  std::wstring out;
  out.reserve(wtf8.size());
  // Reads past the end give 0, which fails every continuation test, so a sequence cut short at the
  // end becomes U+FFFD and advances one byte.
  const auto byte = [&](size_t i) { return i < wtf8.size() ? uint8_t(wtf8[i]) : 0u; };
  for (size_t i = 0; i < wtf8.size();) {
    const uint32_t b = byte(i);
    uint32_t c = 0xFFFD;
    size_t n = 1;
    // Only sequences that narrow_path() makes are expected; anything else
    // (which cannot come from a UTF-16 argument) becomes U+FFFD.
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0 && (byte(i + 1) & 0xC0) == 0x80) {
      c = (b & 0x1F) << 6 | (byte(i + 1) & 0x3F);
      n = 2;
    } else if ((b & 0xF0) == 0xE0 && (byte(i + 1) & 0xC0) == 0x80 && (byte(i + 2) & 0xC0) == 0x80) {
      c = (b & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F);
      n = 3;
    } else if ((b & 0xF8) == 0xF0 && (byte(i + 1) & 0xC0) == 0x80 && (byte(i + 2) & 0xC0) == 0x80 &&
               (byte(i + 3) & 0xC0) == 0x80) {
      c = (b & 0x07) << 18 | (byte(i + 1) & 0x3F) << 12 | (byte(i + 2) & 0x3F) << 6 |
          (byte(i + 3) & 0x3F);
      n = 4;
    }
    if (c >= 0x10000) {
      // For 0x1F600: 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF = 0x200 gives DE00.
      out += wchar_t(0xD800 + ((c - 0x10000) >> 10));
      out += wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += wchar_t(c);
    }
    i += n;
  }
  return out;
}

std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return {};
    // A result equal to the buffer's size means the name was cut short, so the buffer doubles
    // (260, 520, …) and the call is tried again.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

}  // namespace iconmill
