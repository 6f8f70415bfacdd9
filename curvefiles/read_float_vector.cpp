// Fixed-width text vector reader.
#include "curvefiles/curvefiles.h"

#include <cmath>
#include <cstdio>

namespace {

// Room for one line: at most kLineChars characters plus the terminator.
constexpr int kLineBytes = 255;
constexpr int kLineChars = kLineBytes - 1;

// Reads the next line (up to its line feed) into line[0..kLineChars-1] and
// returns its length. Characters beyond kLineChars are consumed and dropped,
// so an over-long line never disturbs the following lines. At the end of the
// file the line is empty.
int read_line(std::FILE* file, char line[kLineBytes])
{
    int length = 0;
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
        if (length < kLineChars)
            line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    return length;
}

// Adds scale * (c - '0') to x: power and product in double, the sum rounded
// back to float. Positions past the end of the line add nothing, as if the
// line were padded with zeros.
float add_digit(float x, const char* line, int length, int position, int exponent)
{
    if (position < 0 || position >= length)
        return x;
    const double digit = static_cast<double>(line[position] - '0');
    const double term = std::pow(10.0, static_cast<double>(exponent)) * digit;
    return static_cast<float>(static_cast<double>(x) + term);
}

}  // namespace

int ReadFloatVectorFromTxt(char* path, float* out, int valueCount, int headerLines, int integerDigits,
                           int fractionDigits)
{
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return 0;

    char line[kLineBytes];
    for (int h = 0; h < headerLines; h++)
        read_line(file, line);

    for (int i = 0; i < valueCount; i++) {
        const int length = read_line(file, line);
        float x = 0.0f;
        int position = 0;
        for (int j = 1; j <= integerDigits; j++) {
            x = add_digit(x, line, length, position, integerDigits - j);
            position++;
        }
        position++;  // the separator, never examined
        for (int k = 1; k <= fractionDigits; k++) {
            x = add_digit(x, line, length, position, -k);
            position++;
        }
        out[i] = x;
    }

    std::fclose(file);
    return 1;
}
