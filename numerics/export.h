// Symbol visibility of the plug-in library.
//
// The plug-in is compiled with hidden visibility by default. Functions that
// belong to its public function set (the numerical toolkit, the estimation
// routines and the curve files) are marked VELMORA_API in their headers and
// are exported from libVelmoraMap.so under their own C++ names.
#ifndef VELMORA_NUMERICS_EXPORT_H
#define VELMORA_NUMERICS_EXPORT_H

#define VELMORA_API __attribute__((visibility("default")))

#endif
