// Curve plot file writer.
#include "curvefiles/curvefiles.h"

#include <fstream>
#include <locale>

void WriteSig2Dat(char* fileName, float* values, float* errors, float offset, int count, int leadingZeroRows, int red,
                  int green, int blue)
{
    // A file that cannot be created or written is skipped silently.
    writeSig2DatChecked(fileName, values, errors, offset, count, leadingZeroRows, red, green, blue);
}

// Stream errors are sticky: after the first failed write the later insertions do nothing and the
// error state stays set, so one test at the end covers every line.
bool writeSig2DatChecked(const char* fileName, const float* values, const float* errors, float offset, int count,
                         int leadingZeroRows, int red, int green, int blue)
{
    // Opening already empties an existing file, so a later write failure does not leave the old
    // contents in place.
    std::ofstream out(fileName, std::ios::out | std::ios::trunc);
    if (!out)
        return false;
    // Numbers in the default notation with a point as decimal separator,
    // whatever the process's global locale is.
    out.imbue(std::locale::classic());

    out << "FileVersion: 1.0" << std::endl;
    out << "NrOfCurves:  1" << std::endl;
    out << std::endl;
    out << "StdDevErrs:  1" << std::endl;
    // 2 zero rows and 5 points give 7, the number of rows the two loops below write.
    out << "NrOfCurveDataPoints " << (leadingZeroRows + count) << std::endl;
    out << "TimeCourseThick:  3" << std::endl;
    out << "TimeCourseColorR: " << red << std::endl;
    out << "TimeCourseColorG: " << green << std::endl;
    out << "TimeCourseColorB: " << blue << std::endl;
    out << "StdDevErrThick:   2" << std::endl;
    out << "StdDevErrColorR:  0" << std::endl;
    out << "StdDevErrColorG:  0" << std::endl;
    out << "StdDevErrColorB:  0" << std::endl;
    out << "NrOfSegIntervals: 3" << std::endl;
    out << "-2   2" << std::endl;
    out << "192 192 192" << std::endl;
    out << "3 1001" << std::endl;
    out << "192 192 192" << std::endl;
    out << " 4  15" << std::endl;
    out << "192 192 192" << std::endl;
    out << "<data>" << std::endl;

    for (int k = 0; k < leadingZeroRows; k++)
        out << 0 << ' ' << 0 << std::endl;

    for (int k = 0; k < count; k++) {
        // Subtraction and scaling each round to float; doing them in double could change a printed
        // digit. A value of 0.75 with offset 0.5 gives 25.
        const float shifted = values[k] - offset;
        const float percent = shifted * 100.0f;
        out << static_cast<double>(percent) << ' ' << static_cast<double>(errors[k]) << std::endl;
    }

    out << "<data>" << std::endl;
    // Closing comes before the test because it can fail too, and that failure sets the state
    // fail() reads.
    out.close();
    return !out.fail();
}
