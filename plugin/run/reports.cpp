// Log reports, text tables and curve files of the run.
//
// Files are relative names in the current directory, written with a text
// stream: numbers in the stream's default notation (floats widened to
// double), one space between columns, a line feed per line. A file that
// cannot be created or written completely is logged (kFileNotWrittenLine)
// and the run goes on.
#include <cmath>
#include <cstring>
#include <fstream>

#include "common/measures.h"
#include "common/region_report.h"
#include "curvefiles/curvefiles.h"
#include "plugin/host_binding.h"
#include "plugin/run/run_state.h"
#include "plugin/run/run_text.h"

namespace velmora::run {

namespace {

/// Percentage truncated toward zero; a zero or non-finite quotient (no unit
/// or no trial) shows 0.
int truncatedPercent(float quotient)
{
    if (!(quotient >= 0.0f) || quotient > 1.0e9f)
        return 0;
    return int(quotient);
}

void writeCurve(const std::string& name, float* values, float* errors, float offset, int count, int red, int green,
                int blue)
{
    std::vector<char> fileName(name.begin(), name.end());
    fileName.push_back('\0');
    if (!writeSig2DatChecked(fileName.data(), values, errors, offset, count, 2, red, green, blue))
        logFileNotWritten(name);
}

/// Offset of a response's curve file: the first value of its fit, or 0 when
/// that is not a number (the window's maximum is its first sample), so that
/// the response is still written in finite values; the fit's own file keeps
/// the fit's offset.
float offsetOfResponse(float fitOffset) { return std::isnan(fitOffset) ? 0.0f : fitOffset; }

}  // namespace

void readVoiRecord(int unit, VOIInfo& voi)
{
    VOIsInfo vois{};
    host().zrGetVOIs(&vois);
    std::memset(&voi, 0, sizeof voi);
    host().zrGetVOI(unit - 1, &voi);
    voi.name[kVOINameCapacity - 1] = '\0';
}

void openPassTrialsFile(RunState& run, PassData& pass)
{
    const RunSettings& s = run.settings;
    std::string name;
    if (s.regionBased() && s.singleTrial)
        name = boundedText(kFileNameBuffer, kAllSingleTrialsFormat, pass.P + 1);
    else if (s.accessMode == kVoiVoxels && !s.singleTrial && run.voiCount == 1)
        name = boundedText(kFileNameBuffer, kAllVoxelTrialsFormat, pass.P + 1);
    pass.trialsFileName = name;
    if (!name.empty())
        openTable(pass.trialsFile, name);
}

void writeSingleTrialBlock(PassData& pass, const char* voiName, int trial, const float* window, const float* fit, int n)
{
    std::ofstream& out = pass.trialsFile;
    if (!out.is_open())
        return;
    out << "VTC n." << pass.P + 1 << " VOI : " << voiName << " Trial n." << trial + 1 << '\n';
    for (int k = 0; k < n; k++) {
        const float w = 100.0f * window[k];
        const float f = 100.0f * fit[k];
        out << double(w) << ' ' << double(f) << '\n';
    }
}

void writeUnitFiles(RunState& run, PassData& pass, UnitWorkspace& work, int unit, const char* voiName)
{
    const RunSettings& s = run.settings;
    const int vtcNumber = pass.P + 1;
    if (s.regionBased()) {
        float* errors = pass.errorColumn.at(0);
        if (!s.useGlm) {
            const float offset = work.averageFit[0];
            const int count = work.commonWindowLength;
            const float responseOffset = offsetOfResponse(offset);
            writeCurve(
                regionFileName(voiName, unit, boundedText(kFileNameBuffer, kRegionFileSuffixFormats[0], vtcNumber)),
                work.averageWindow.at(0), errors, responseOffset, count, 0, 255, 0);
            writeCurve(
                regionFileName(voiName, unit, boundedText(kFileNameBuffer, kRegionFileSuffixFormats[1], vtcNumber)),
                work.averageFit.at(0), errors, offset, count, 255, 0, 0);
        } else {
            // The beta vectors are betaCount long; the error column is at
            // least as long only when the resampled series is: use zeros of
            // the right length.
            FloatVector betaErrors;
            betaErrors.create(0, s.betaCount - 1);
            const float offset = work.betaFit[0];
            writeCurve(
                regionFileName(voiName, unit, boundedText(kFileNameBuffer, kRegionFileSuffixFormats[2], vtcNumber)),
                work.betaResponse.at(0), betaErrors.at(0), offsetOfResponse(offset), s.betaCount, 0, 255, 255);
            writeCurve(
                regionFileName(voiName, unit, boundedText(kFileNameBuffer, kRegionFileSuffixFormats[3], vtcNumber)),
                work.betaFit.at(0), betaErrors.at(0), offset, s.betaCount, 255, 0, 255);
        }
        if (s.singleTrial) {
            std::ofstream table;
            const std::string tableName =
                regionFileName(voiName, unit, boundedText(kFileNameBuffer, kRegionFileSuffixFormats[4], vtcNumber));
            openTable(table, tableName);
            table << "VTC n." << vtcNumber << " : " << run.vtcPaths[size_t(pass.P)] << '\n';
            for (int f = 0; f < kFields; f++)
                table << kMeasures[f].heading << (f + 1 < kFields ? ' ' : '\n');
            for (int i = 0; i < pass.trialCount; i++)
                table << double(work.unitTrialMeasures[0][i]) << ' ' << double(work.unitTrialMeasures[1][i]) << ' '
                      << double(work.unitTrialMeasures[2][i]) << ' ' << double(work.unitTrialMeasures[3][i]) << '\n';
            closeTable(table, tableName);
        }
    } else {
        writeVoxelTrialsBlock(pass, unit, work.averageWindow.at(0), work.commonWindowLength);
    }
}

void writeVoxelTrialsBlock(PassData& pass, int unit, const float* values, int n)
{
    std::ofstream& out = pass.trialsFile;
    if (!out.is_open())
        return;
    out << "VTC n." << pass.P + 1 << " Voxel n." << unit << '\n';
    for (int k = 0; k < n; k++) {
        const float v = 100.0f * values[k];
        out << double(v) << '\n';
    }
}

void logBadFits(RunState& run, PassData& pass)
{
    const float averageQuotient = float(pass.badAverageFits) * 100.0f / float(run.unitCount);
    const int a = truncatedPercent(averageQuotient);
    logLine(kCountLineBuffer, "Velmora Map>>>  Bad fits (average-trial) : %i %%", a);
    if (a > 10)
        host().zrLogText(
            "Velmora Map>>> Bad fit warning: too low SNR or too short time window. Try to increase thresholds or "
            "windows.");
    if (run.settings.singleTrial) {
        const float fits = float(pass.trialCount) * float(run.unitCount);
        const float trialQuotient = float(pass.badTrialFits) * 100.0f / fits;
        logLine(kCountLineBuffer, "Velmora Map>>>  Bad fits (single-trial): %i %%", truncatedPercent(trialQuotient));
    }
}

void logRegionReport(RunState& run, int unit)
{
    VOIInfo voi{};
    readVoiRecord(unit, voi);
    const int c = unit - 1;
    const char* source = run.settings.useGlm ? kBetaSource : kAverageSource;
    host().zrLogText(kReportSeparator);
    logLine(kReportLineBuffer, kRegionHeading, unit, voi.name, source);
    for (int f = 0; f < kFields; f++)
        logLine(kReportLineBuffer, kMeasureLine, kMeasures[f].averageLogLabel, double(run.unitSummary[f][c]));
    host().zrLogText(kReportSeparator);
}

void logSingleTrialReport(RunState& run, int unit, const float mean[kFields], const double halfWidth[kFields])
{
    VOIInfo voi{};
    readVoiRecord(unit, voi);
    host().zrLogText(kReportSeparator);
    logLine(kReportLineBuffer, kSingleTrialHeading, double(run.settings.confidenceLevel));
    for (int f = 0; f < kFields; f++)
        logLine(kReportLineBuffer, kMeanAndHalfLine, kMeasures[f].singleTrialLogLabel, double(mean[f]), halfWidth[f]);
    host().zrLogText(kReportSeparator);
}

}  // namespace velmora::run
