// Numbers in the host's texts: parsing what users type and writing numbers
// into messages and help.
#ifndef VELMORA_HOST_COMMON_NUMBERS_H
#define VELMORA_HOST_COMMON_NUMBERS_H

#include <optional>
#include <string>

namespace velmora::cli {

/// Parses a decimal number that fills `text` completely ("1.5", "-2e3");
/// nothing for anything else, including "n/a", empty text, inf and nan.
std::optional<double> parseNumber(const std::string& text);

/// A number as the command's messages show it: the stream's default format
/// (at most six significant digits: "2", "0.05", "1e+06").
std::string numberText(double value);

/// A number in plain decimals for the help: six decimals at most, no
/// trailing zeros (0.00001, 0.05, 16000). A float widened to double shows
/// as the decimal it was written as.
std::string decimalText(double value);

/// Appends `value` with `digits` significant digits (%g: "3.25", "-1",
/// "1e-05", "nan") as the host's tables write their numbers, so that a page
/// showing a table's numbers shows the table's text.
void appendTableNumber(std::string& out, double value, int digits);

/// The text appendTableNumber appends.
std::string tableNumber(double value, int digits);

/// Significant digits of the numbers of the voxel statistics table
/// (<maps>_voxels.tsv), and of the report's cells that show them.
inline constexpr int kVoxelTableDigits = 6;

}  // namespace velmora::cli

#endif
