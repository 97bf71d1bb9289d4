// winspool.drv planted beside spooler-probe.exe: a library of the
// spooler's name that the program must never load. It exports none of the
// spooler's procedures, only a marker.
#include <windows.h>

extern "C" __declspec(dllexport) int TessaryPlantedSpooler() { return 1; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
