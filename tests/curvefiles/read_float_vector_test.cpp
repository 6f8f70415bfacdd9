// Fixed-width text vector reader.
#include "curvefiles/curvefiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Checks how ReadFloatVectorFromTxt turns character positions in a line into floats. The fixture
// gives a test its own temporary directory and removes it afterwards. Its read helper writes the
// text, calls the reader with a layout and returns the values, after checking that the element
// past the requested count is untouched. The tests cover layouts, rounding per digit, short,
// missing and overlong lines, and an absent file.
class ReadFloatVectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the pattern must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/velmora_txtvec_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/vector.txt";
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the file has to go first.
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Writes `text` and reads `count` values; unread elements keep -99.
    std::vector<float> read(const std::string& text, int count, int header, int intDigits, int fracDigits,
                            int* result = nullptr)
    {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the reader opens the file.
        std::ofstream(path_, std::ios::binary) << text;
        // The one extra element is a guard: it must still hold -99 after the call.
        std::vector<float> out(count + 1, -99.0f);
        const int rc = ReadFloatVectorFromTxt(path_.data(), out.data(), count, header, intDigits, fracDigits);
        if (result)
            *result = rc;
        EXPECT_EQ(out[count], -99.0f) << "wrote past the requested values";
        out.resize(count);
        return out;
    }
    std::string dir_;
    std::string path_;
};

TEST_F(ReadFloatVectorTest, Layouts)
{
    struct Case {
        std::string text;
        int count, header, intDigits, fracDigits;
        std::vector<float> expected;
        const char* why;
    };
    const Case cases[] = {
        {"012.34\n", 1, 0, 3, 2, {12.34f}, "leading zero, point separator"},
        {"07.125\n", 1, 0, 2, 3, {7.125f}, "two integer and three fraction digits"},
        {"3\n4\n5\n", 3, 0, 1, 0, {3.0f, 4.0f, 5.0f}, "no fraction: the separator is never read"},
        {"99\n98\n1.5\n2.5\n", 2, 2, 1, 1, {1.5f, 2.5f}, "two header lines are skipped"},
        {"1,25 trailing text\n", 1, 0, 1, 2, {1.25f}, "separator not examined, rest ignored"},
        {"x75\n", 1, 0, 0, 2, {0.75f}, "no integer digits: fraction starts at position 1"},
        {" 5.0\n", 1, 0, 2, 1, {-155.0f}, "a space counts as -16 tens"},
        {"4.5", 1, 0, 1, 1, {4.5f}, "last line without line feed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        int rc = -1;
        const std::vector<float> out = read(c.text, c.count, c.header, c.intDigits, c.fracDigits, &rc);
        EXPECT_EQ(rc, 1);
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_FLOAT_EQ(out[i], c.expected[i]) << "i=" << i;
    }
}

TEST_F(ReadFloatVectorTest, DigitSumsRoundToFloatAfterEveryDigit)
{
    // 1 + 0.2 + 0.03 + 0.004, each partial sum rounded to float.
    float expected = 0.0f;
    // The sum is formed in double and narrowed at each step; the final comparison is exact, so
    // adding in another order or narrowing only once could fail it.
    expected = static_cast<float>(static_cast<double>(expected) + 1.0);
    expected = static_cast<float>(static_cast<double>(expected) + 0.1 * 2.0);
    expected = static_cast<float>(static_cast<double>(expected) + 0.01 * 3.0);
    expected = static_cast<float>(static_cast<double>(expected) + 0.001 * 4.0);
    EXPECT_EQ(read("1.234\n", 1, 0, 1, 3)[0], expected);
}

TEST_F(ReadFloatVectorTest, ShortAndMissingLinesReadAsZeroPadded)
{
    // Positions past the end of a line add nothing; missing lines read as 0.
    const std::vector<float> out = read("12.5\n7\n\n", 4, 0, 2, 2);
    EXPECT_FLOAT_EQ(out[0], 12.5f);
    // The layout is positional: the 7 stands in the tens place and the ones place is absent,
    // giving 7 * 10 = 70.
    EXPECT_FLOAT_EQ(out[1], 70.0f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.0f);
}

TEST_F(ReadFloatVectorTest, LongLinesAreCutWithoutDisturbingTheNextLine)
{
    // 300 characters: the first 254 are kept, the rest of the line dropped.
    const std::string text = "1.5" + std::string(297, '9') + "\n2.5\n";
    const std::vector<float> out = read(text, 2, 0, 1, 1);
    EXPECT_FLOAT_EQ(out[0], 1.5f);
    EXPECT_FLOAT_EQ(out[1], 2.5f);
    // A layout wider than a line's buffer reads only what the line holds.
    const std::vector<float> wide = read(std::string(300, '1') + "\n", 1, 0, 2, 400);
    EXPECT_TRUE(std::isfinite(wide[0]));
    EXPECT_NEAR(wide[0], 11.0f + 1.0f / 9.0f, 1e-5f);
}

TEST_F(ReadFloatVectorTest, MissingFileLeavesOutputUntouched)
{
    std::string missing = dir_ + "/absent.txt";
    float out[2] = {-1.0f, -2.0f};
    // The return value tells the cases apart: 0 here, 1 after a successful read.
    EXPECT_EQ(ReadFloatVectorFromTxt(missing.data(), out, 2, 0, 1, 1), 0);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(out[1], -2.0f);
}

}  // namespace
