// dump_square_viewport FILE SIZE: the SVG document in FILE with its root made
// the SIZE square (square_viewport.h), on standard output; exit status 3
// when the fit is left to the renderer.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "image/svg/square_viewport.h"
#include "image/svg/svg_sniff.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string document((std::istreambuf_iterator<char>(in)), {});
  const iconmill::markup_root root = iconmill::find_markup_root(
      {reinterpret_cast<const uint8_t*>(document.data()), document.size()});
  std::string out;
  if (!iconmill::square_viewport(document, root.tag, uint32_t(std::atoi(argv[2])), out)) return 3;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
