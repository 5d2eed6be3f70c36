// iconmill-worker.exe: the process in which iconmill.exe has the libraries
// it does not trust with a hostile file (SVG, and AVIF where Windows has no
// codec for it) do their work, within the bounds of
// a job object (bounded_child.h). It is started by iconmill.exe alone.

#include "image/svg/svg_drawing.h"
#include "image/sys/worker_process-win32.h"
#include "image/yuv/decode_avif-vips.h"

int wmain(int argc, wchar_t** argv) {
  static const iconmill::worker_task* const tasks[] = {&iconmill::svg_drawing_task,
                                                       &iconmill::avif_vips_decoding.task};
  return iconmill::serve_as_worker(tasks, argc, argv);
}
