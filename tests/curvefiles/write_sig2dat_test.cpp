// Curve plot file writer.
#include "curvefiles/curvefiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Checks the text file that WriteSig2Dat produces, byte for byte. The fixture's write helper runs
// the writer in a temporary directory and returns the whole file as a string, which the tests
// compare with the output of header plus the expected data rows and closing tag. They cover
// scaling and number formatting, zero rows, empty curves, a changed global locale and overwriting.
// The last test uses no fixture because its path cannot be created.
class WriteSig2DatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmora_sig2dat_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string write(std::vector<float> values, std::vector<float> errors, float offset, int count, int zeroRows,
                      int r, int g, int b)
    {
        // The path is kept in the member so that TearDown can delete the file; rmdir would fail on
        // a directory that still holds it.
        path_ = dir_ + "/curve_sig.dat";
        WriteSig2Dat(path_.data(), values.data(), errors.data(), offset, count, zeroRows, r, g, b);
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string dir_;
    std::string path_;
};

// Builds the expected text up to and including the opening data tag. The points argument is the
// number of curve samples plus the zero rows, so 3 samples and 2 zero rows need 5.
std::string header(int points, int r, int g, int b)
{
    return "FileVersion: 1.0\n"
           "NrOfCurves:  1\n"
           "\n"
           "StdDevErrs:  1\n"
           "NrOfCurveDataPoints " +
           std::to_string(points) +
           "\n"
           "TimeCourseThick:  3\n"
           "TimeCourseColorR: " +
           std::to_string(r) +
           "\n"
           "TimeCourseColorG: " +
           std::to_string(g) +
           "\n"
           "TimeCourseColorB: " +
           std::to_string(b) +
           "\n"
           "StdDevErrThick:   2\n"
           "StdDevErrColorR:  0\n"
           "StdDevErrColorG:  0\n"
           "StdDevErrColorB:  0\n"
           "NrOfSegIntervals: 3\n"
           "-2   2\n"
           "192 192 192\n"
           "3 1001\n"
           "192 192 192\n"
           " 4  15\n"
           "192 192 192\n"
           "<data>\n";
}

TEST_F(WriteSig2DatTest, WholeFileWithZeroRowsAndRoundedValues)
{
    // 0.011, 0.02, 0.015 minus 0.011, times 100, give the floats 0, 0.89999998
    // and 0.39999998, written with 6 significant digits.
    const std::string text = write({0.011f, 0.02f, 0.015f}, {0.0f, 0.0f, 0.0f}, 0.011f, 3, 2, 0, 255, 0);
    EXPECT_EQ(text, header(5, 0, 255, 0) + "0 0\n0 0\n0 0\n0.9 0\n0.4 0\n<data>\n");
}

TEST_F(WriteSig2DatTest, NumberFormatting)
{
    struct Case {
        float value, error;
        const char* row;
        const char* why;
    };
    // With offset 0 the value is multiplied by 100 and the error is written as given: -0.125
    // becomes -12.5 while 0.5 stays 0.5.
    const Case cases[] = {
        {0.0f, 0.0f, "0 0", "zero has no decimals"},
        {-0.125f, 0.5f, "-12.5 0.5", "negative value, unscaled error"},
        {0.000001f, 0.0001f, "0.0001 0.0001", "small numbers in fixed notation"},
        {0.0000001f, 0.00001f, "1e-05 1e-05", "below 1e-4 in exponent notation"},
        {12345.678f, 1234567.0f, "1.23457e+06 1.23457e+06", "more than 6 digits"},
        {0.01234567f, 2.0f, "1.23457 2", "rounded to 6 significant digits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string text = write({c.value}, {c.error}, 0.0f, 1, 0, 255, 0, 255);
        EXPECT_EQ(text, header(1, 255, 0, 255) + c.row + "\n<data>\n");
    }
}

TEST_F(WriteSig2DatTest, EmptyCurveAndNegativeZeroRows)
{
    EXPECT_EQ(write({}, {}, 0.0f, 0, 2, 0, 255, 255), header(2, 0, 255, 255) + "0 0\n0 0\n<data>\n");
    // A negative zero-row count still enters the point total, 0 + -3 = -3, but writes no rows.
    EXPECT_EQ(write({}, {}, 0.0f, 0, -3, 255, 0, 0), header(-3, 255, 0, 0) + "<data>\n");
}

// A host may set a global locale with a decimal comma and digit grouping;
// the file keeps the classic notation.
struct CommaDecimals : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character with value 3 asks for groups of three digits, so 1234 would print as 1.234
    // under this locale.
    std::string do_grouping() const override { return "\3"; }
};

TEST_F(WriteSig2DatTest, GlobalLocaleDoesNotChangeTheNotation)
{
    // The locale takes ownership of the facet and deletes it with the last locale using it, so
    // there is no matching delete here.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
    const std::string text = write({12.5f, 0.25f}, {0.5f, 1234.0f}, 0.0f, 2, 0, 1, 2, 3);
    // The global locale is shared by the whole process, so it is restored before the comparison
    // and later tests.
    std::locale::global(previous);
    EXPECT_EQ(text, header(2, 1, 2, 3) + "1250 0.5\n25 1234\n<data>\n");
}

TEST_F(WriteSig2DatTest, ReplacesAnExistingFile)
{
    write({0.5f, 0.25f, 0.125f}, {0.0f, 0.0f, 0.0f}, 0.0f, 3, 0, 1, 2, 3);
    // The first file has more rows, so leftovers from it would show up after the closing tag if
    // the writer did not truncate.
    EXPECT_EQ(write({0.01f}, {0.0f}, 0.0f, 1, 0, 1, 2, 3), header(1, 1, 2, 3) + "1 0\n<data>\n");
}

TEST(WriteSig2Dat, UncreatableFileIsSkippedSilently)
{
    char path[] = "/nonexistent-velmora-dir/sub/curve.dat";
    float values[1] = {1.0f};
    float errors[1] = {0.0f};
    testing::internal::CaptureStderr();
    WriteSig2Dat(path, values, errors, 0.0f, 1, 2, 0, 255, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::ifstream in(path);
    EXPECT_FALSE(in.good());
}

}  // namespace
