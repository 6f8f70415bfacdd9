// Reader of the curve plot files the run writes per region and VTC.
#include "host/report/report_parts.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace velmora::report {

namespace {

// Parses an integer that fills the rest of text after its key.
bool parseIntAfter(const std::string& line, const std::string& key, int& value)
{
    // The key carries its own trailing blank, and a line shorter than the key simply does not
    // match.
    if (line.compare(0, key.size(), key) != 0)
        return false;
    const char* begin = line.c_str() + key.size();
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number.
    errno = 0;
    long v = std::strtol(begin, &end, 10);
    if (end == begin || errno != 0)
        return false;
    // Blanks may follow the number, but nothing else: "12 " passes and "12 x" does not.
    while (*end == ' ')
        ++end;
    if (*end != '\0')
        return false;
    value = int(v);
    return true;
}

}  // namespace

// Reads in two phases, header lines and then data rows, and checks the row count at the end. After
// a failure `curve` may hold part of the file, so use it only when true is returned.
bool readCurveFile(const std::string& path, CurveFile& curve, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    curve = CurveFile{};
    bool haveCount = false;
    bool inData = false;
    bool closed = false;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // getline leaves the carriage return of a CRLF file, which would keep "<data>" from
        // matching.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The same tag opens and closes the block; the second one ends reading, so later lines are
        // ignored.
        if (line == "<data>") {
            if (inData) {
                closed = true;
                break;
            }
            inData = true;
            continue;
        }
        // Unknown header lines are skipped. A malformed count line is skipped as well and shows up
        // later as a missing one.
        if (!inData) {
            int v = 0;
            if (parseIntAfter(line, "NrOfCurveDataPoints ", v)) {
                curve.declaredPoints = v;
                haveCount = true;
            } else if (parseIntAfter(line, "TimeCourseColorR: ", v)) {
                curve.colour[0] = v;
            } else if (parseIntAfter(line, "TimeCourseColorG: ", v)) {
                curve.colour[1] = v;
            } else if (parseIntAfter(line, "TimeCourseColorB: ", v)) {
                curve.colour[2] = v;
            }
            continue;
        }
        double row[2] = {0.0, 0.0};  // value, error
        if (!parseNumbers(line, row, 2)) {
            error = path + " line " + std::to_string(lineNo) + ": not a data row: \"" + line + "\"";
            return false;
        }
        curve.values.push_back(row[0]);
        curve.errors.push_back(row[1]);
    }
    // A file cut off inside the block fails here, before its rows are counted.
    if (!inData || !closed) {
        error = path + ": no complete <data> block";
        return false;
    }
    if (!haveCount) {
        error = path + ": no NrOfCurveDataPoints line";
        return false;
    }
    if (curve.declaredPoints != int(curve.values.size())) {
        error = path + ": " + std::to_string(curve.values.size()) + " data rows, header says " +
                std::to_string(curve.declaredPoints);
        return false;
    }
    return true;
}

}  // namespace velmora::report
