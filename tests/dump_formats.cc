// Prints the table of formats as the README and the man page show it, one
// row a line: the format's names, then what the Linux build and the Windows
// build read it with, tab-separated; a last row says what each does with
// any other file. Rows that refuse a format by name are left out of it; with
// --refused, their names are printed instead, a line each. With
// --on-demand: the libraries loaded when their format arrives (the version
// wanted and the soname, then the Debian package).
// formats_doc_check.py holds both documents to it.

#include <cstdio>
#include <string>

#include "image/decode/formats.h"

namespace {

using iconmill::format_row;

std::string names(const format_row& row) {
  return row.also ? std::string(row.name) + ", " + row.also : row.name;
}

std::string used_by(const format_row& row, unsigned build) {
  if (row.builds & build) {
    std::string words = row.reader;
    if (row.on_demand) words += ", on demand";
    return words;
  }
  if (row.system_codec && row.without_codec) {
    return std::string("WIC, with ") + row.system_codec + "; without it, " + row.without_codec;
  }
  if (row.system_codec) return std::string("WIC, with ") + row.system_codec;
  return "refused";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--on-demand") {
    for (const format_row& row : iconmill::formats()) {
      if (!row.on_demand) continue;
      std::printf("%s\t%s, %s\t%s\n", names(row).c_str(), row.on_demand->least,
                  row.on_demand->soname, row.on_demand->package);
    }
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--refused") {
    for (const format_row& row : iconmill::formats()) {
      if (row.refusal) std::printf("%s\n", row.name);
    }
    return 0;
  }
  for (const format_row& row : iconmill::formats()) {
    if (row.refusal) continue;
    std::printf("%s\t%s\t%s\n", names(row).c_str(), used_by(row, iconmill::linux_build).c_str(),
                used_by(row, iconmill::windows_build).c_str());
  }
  std::printf("others\trefused\tWIC, whatever codec Windows has\n");
  return 0;
}
