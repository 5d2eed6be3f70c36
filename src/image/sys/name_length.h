#pragma once
// Windows' limits on the length of a file name, as a function of the name so
// that the rule is the same code on every system and tested as such
// (file_io-win32.cc applies it). Windows seldom says that a name was too
// long: NTFS refuses a component over 255 characters as an invalid name, a
// path over MAX_PATH without long-path support is a path not found, and Wine
// reports a component too long for the Unix file system as a file not found.
// So a failure to find or create a file whose name breaks these limits is
// worded "File name too long", as on Linux.

#include <cstddef>
#include <string_view>

namespace iconmill {

struct name_limits {
  // A component is measured in UTF-16 code units, as every Windows file
  // system does (255 at most), or, under Wine, in bytes of the UTF-8 name
  // that the Unix file system underneath holds (NAME_MAX, 255 too).
  bool component_in_utf8_bytes = false;
  // Whether the whole path, made absolute, must be shorter than MAX_PATH
  // (260 units): so it must without long-path support (before Windows 10
  // 1607, or with the LongPathsEnabled policy off). Wine has no such limit.
  bool whole_path_limited = true;
};

// Whether `path` (WTF-8, see wide_path.h, absolute as GetFullPathNameW makes
// it) is longer than Windows holds: a component, between '\' or '/', over
// 255, or the whole path at MAX_PATH or over when that is limited. A path
// beginning "\\?\" is passed on as it is and has no limit on the whole.
bool name_too_long(std::string_view path, const name_limits& limits);

}  // namespace iconmill
