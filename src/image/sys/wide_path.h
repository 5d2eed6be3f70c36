#pragma once
// Windows paths are UTF-16 and may hold unpaired surrogates. The rest of the
// program carries them as WTF-8, which maps every UTF-16 string to bytes and
// back without loss; for valid Unicode it is plain UTF-8.

#include <string>

namespace iconmill {

std::string narrow_path(const std::wstring& wide);
std::wstring widen_path(const std::string& wtf8);

// The words for a Windows error code: the common failures in the same words
// as on other systems, so that messages read alike everywhere; the rest in
// Windows' own words, with the code.
std::string system_text(unsigned long code);

// The folder of the running program, ending in a backslash, or empty if it
// cannot be had.
std::wstring program_folder();

}  // namespace iconmill
