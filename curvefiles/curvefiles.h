// Curve plot files and the fixed-width text vector reader.
#ifndef VELMORA_CURVEFILES_CURVEFILES_H
#define VELMORA_CURVEFILES_CURVEFILES_H

#include "numerics/export.h"

/// Writes a curve plot file: the fixed header, leadingZeroRows rows "0 0",
/// then rows "v e" with v = (values[k] - offset) * 100 and e = errors[k],
/// k = 0..count-1 (0-based), between two "<data>" lines. Numbers use the
/// stream's default notation (6 significant digits). A file that cannot be
/// created is skipped silently.
VELMORA_API void WriteSig2Dat(char* fileName, float* values, float* errors, float offset, int count,
                              int leadingZeroRows, int red, int green, int blue);

/// Reads valueCount fixed-width numbers (integerDigits digits, one separator
/// character, fractionDigits digits), one per line after headerLines skipped
/// lines, into out[0..valueCount-1]. Returns 1 when the file could be opened,
/// else 0 (out untouched).
VELMORA_API int ReadFloatVectorFromTxt(char* path, float* out, int valueCount, int headerLines,
                                       int integerDigits, int fractionDigits);

#endif
