// The file names that the run gives the files it writes per region.
//
// The plug-in writes a region's curve files and trial table under a name
// made from the region's name; the host's report looks the files up under
// the same name. Both take it from here.
#ifndef VELMORA_COMMON_REGION_FILE_NAME_H
#define VELMORA_COMMON_REGION_FILE_NAME_H

#include <cstddef>
#include <string>

namespace velmora {

/// The run's own file names (printf formats, %i the VTC number P + 1).
constexpr const char* kRegionTableName = "AvgTrials_Results.txt";
constexpr const char* kAllSingleTrialsFormat = "AllSingleTrials_VTC%i.txt";
constexpr const char* kAllVoxelTrialsFormat = "AllVoxelTrials_VTC%i.txt";
/// Suffixes of a region's files (after its safe name): average curve and fit,
/// beta curve and fit, single-trial table.
constexpr const char* kRegionFileSuffixFormats[] = {"_VTC%i_sig.dat", "_VTC%i_sig_fit.dat", "_VTC%i_bet.dat",
                                                    "_VTC%i_bet_fit.dat", "_VTC%i.txt"};

/// The log line the run writes for a file of its own that it could not
/// create or write completely, followed by the file's name. The host looks
/// for it to tell the user that an output is incomplete.
constexpr const char* kFileNotWrittenLine = "Velmora Map> Could not write the file ";

/// Size (bytes, including the NUL) of the buffer that holds an output file
/// name of the run: a file name has at most kFileNameBuffer - 1 bytes.
constexpr std::size_t kFileNameBuffer = 100;

/// The region name made safe for a file name in the current directory:
/// path separators ('/', '\\'), the drive separator ':' and control
/// characters (below 0x20 and 0x7F) become '_', and every run of two or more
/// dots becomes as many '_'. Letters, digits, '_', '-', single dots, spaces
/// and all other bytes stay unchanged. A null name is the empty name.
std::string safeNamePart(const char* name);

/// The file name safeNamePart(name) + suffix, at most kFileNameBuffer - 1
/// bytes. When it would be longer, the name part is shortened (never inside
/// a UTF-8 sequence) and "~<unit>" is appended to it, the suffix is kept.
///   name   - the region's name
///   unit   - the region's number (1-based VOI index), tells shortened names apart
///   suffix - e.g. "_VTC1_sig.dat"
std::string regionFileName(const char* name, int unit, const std::string& suffix);

}  // namespace velmora

#endif
