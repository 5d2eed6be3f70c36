/* Windows 10's ProcessPrng (bcryptprimitives.dll), which libvips-42.dll
   imports and Wine 8 lacks: a stand-in for the tests under Wine, over the
   RtlGenRandom that every Windows and Wine has. It sits beside the programs
   under test in the build folder and is never in the zip; on Windows the
   system's own bcryptprimitives.dll, a known DLL, is loaded whatever lies
   beside a program. */
#include <windows.h>

BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length); /* RtlGenRandom */

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T length) {
  while (length > 0) {
    const ULONG n = length > 0x40000000 ? 0x40000000 : (ULONG)length;
    if (!SystemFunction036(data, n)) return FALSE;
    data += n;
    length -= n;
  }
  return TRUE;
}
