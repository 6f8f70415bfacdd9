// The region report that the run logs per region, and its labels.
//
// After a pass the plug-in logs, for each region of access mode 1:
//
//   "       "                                         (kReportSeparator)
//   "VOI n.: <u> <name> (<source>)"                   (kRegionHeading, kAverageSource or kBetaSource)
//   "\t\t<label>: <value>"                            (kMeasureLine, Measure::averageLogLabel, one line per measure)
//   "       "
// and with single-trial analysis:
//   "       "
//   "Single-trial (mean and <p> % statistical confidence) :"   (kSingleTrialHeading)
//   "\t\t<label>: <mean> (\xB1<half-width>)"          (kMeanAndHalfLine, Measure::singleTrialLogLabel, one per measure)
//   "       "
// Values are printed with %f (seconds, percent signal change); the sign
// before each half-width is the single Latin-1 byte 0xB1. The host reads
// the single-trial means and half-widths back from these lines once, when
// the run ends, for its report and the demo. The measures and their labels are those of common/measures.h, in
// its order.
#ifndef VELMORA_COMMON_REGION_REPORT_H
#define VELMORA_COMMON_REGION_REPORT_H

namespace velmora {

/// The line before and after each block: seven spaces.
inline constexpr const char* kReportSeparator = "       ";

/// Heading of a region's block: unit (1-based), VOI name, source label.
inline constexpr const char* kRegionHeading = "VOI n.: %i %s (%s)";
/// What every region heading starts with, up to the unit number.
inline constexpr const char* kRegionHeadingStart = "VOI n.: ";
/// Source labels of the heading: the average trial, or the GLM's betas.
inline constexpr const char* kAverageSource = "Average trial signal";
inline constexpr const char* kBetaSource = "Deconvolution beta plots";

/// One measure of the average trial: label, value.
inline constexpr const char* kMeasureLine = "\t\t%s: %f";

/// Heading of the single-trial block: the confidence level.
inline constexpr const char* kSingleTrialHeading = "Single-trial (mean and %f %% statistical confidence) :";
/// What every single-trial heading starts with, up to the level.
inline constexpr const char* kSingleTrialHeadingStart = "Single-trial (mean and ";
/// One pooled single-trial measure: label, mean, half-width.
inline constexpr const char* kMeanAndHalfLine = "\t\t%s: %f (\xB1%f)";

}  // namespace velmora

#endif
