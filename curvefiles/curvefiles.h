// Curve plot files and the fixed-width text vector reader.
#ifndef VELMORA_CURVEFILES_CURVEFILES_H
#define VELMORA_CURVEFILES_CURVEFILES_H

#include "numerics/export.h"

/// Writes one curve as a plot file: the fixed header (colour, point count
/// leadingZeroRows + count), leadingZeroRows rows "0 0", then rows "v e"
/// with v = (values[k] - offset) * 100 (in float) and e = errors[k],
/// between two "<data>" lines. Numbers use the stream's default notation
/// (6 significant digits); every line ends with a line feed.
/// @param fileName        file to create or replace; if it cannot be
///                        created nothing is written and nothing reported
/// @param values          curve values[0..count-1] (0-based), fractions
/// @param errors          error column errors[0..count-1], written unscaled
/// @param offset          subtracted from every value before scaling
/// @param count           number of curve points (none when <= 0)
/// @param leadingZeroRows zero rows before the curve (none when <= 0)
/// @param red, green, blue curve colour components
VELMORA_API void WriteSig2Dat(char* fileName, float* values, float* errors, float offset, int count,
                              int leadingZeroRows, int red, int green, int blue);

/// WriteSig2Dat that tells whether the file was written: true when it was
/// created, every line written and the file closed without an error; false
/// when it could not be created or a write failed (no space, a file-size
/// limit). Not exported: the run's own check.
bool writeSig2DatChecked(const char* fileName, const float* values, const float* errors, float offset, int count,
                         int leadingZeroRows, int red, int green, int blue);

/// Reads valueCount fixed-width numbers, one per line after headerLines
/// skipped lines: integerDigits digits, one separator character (never
/// examined), fractionDigits digits; the rest of a line is ignored. Each
/// digit is added as 10^k * (c - '0') in double with the sum rounded to
/// float after every digit; characters are not validated.
/// At most 254 characters of a line are kept (the rest of a longer line is
/// dropped); layout positions past the end of a line add nothing, so short
/// or missing lines read as if padded with zeros.
/// @param path            file to read
/// @param out             out: out[0..valueCount-1] (0-based, caller-provided)
/// @param valueCount      number of values (lines) to read
/// @param headerLines     lines skipped before the first value
/// @param integerDigits   digits before the separator (10^(integerDigits-1)
///                        for the first)
/// @param fractionDigits  digits after the separator (10^-1 for the first)
/// @return 1 when the file could be opened, else 0 (out untouched)
VELMORA_API int ReadFloatVectorFromTxt(char* path, float* out, int valueCount, int headerLines, int integerDigits,
                                       int fractionDigits);

#endif
