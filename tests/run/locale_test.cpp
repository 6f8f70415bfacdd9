// The run's text tables and curve files keep the standard number notation
// when the host has set a global locale with a decimal comma and digit
// grouping: the same run writes the same bytes as in the classic locale.
#include <locale>

#include "tests/run/scenario.h"

namespace {

using namespace scenario;

struct CommaDecimals : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// One region with a response of 12.5 % and more after two trials; single-trial
// analysis on, so that every table kind is written.
std::map<std::string, std::string> runAndReadFiles()
{
    Scenario s;
    Vtc v = makeVtc("run1.vtc", 2, 1, 1, 40, {10000, 40000});
    for (int x = 0; x < 2; x++) {
        addResponse(v, x, 0, 0, 5, {0, 0, 3.125f, 12.5f, 12.5f, 6.25f, 0, 0, 0});
        addResponse(v, x, 0, 0, 20, {0, 0, 4.5f, 13.75f, 13.75f, 5.5f, 0, 0, 0});
    }
    s.ws.vtcs.push_back(v);
    s.ws.vois.vois.push_back(cellVoi("V1", {{0, 0, 0}, {1, 0, 0}}));
    startDialogs(s.script, 1, {"run1.vtc"});
    rawPassDialogs(s.script, true, 1, 2);
    s.script.saveFile(std::nullopt);
    EXPECT_TRUE(s.run());
    s.expectScriptDone();
    std::map<std::string, std::string> contents;
    for (const std::string& name : s.files()) {
        std::ifstream in(s.cwd() + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        contents[name] = text.str();
    }
    return contents;
}

TEST(RunLocale, GlobalLocaleDoesNotChangeAnyFile)
{
    const std::map<std::string, std::string> classic = runAndReadFiles();
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
    const std::map<std::string, std::string> comma = runAndReadFiles();
    std::locale::global(previous);

    ASSERT_GE(classic.size(), 4u);
    ASSERT_EQ(comma.size(), classic.size());
    for (const auto& [name, text] : classic) {
        ASSERT_EQ(comma.count(name), 1u) << name;
        EXPECT_EQ(comma.at(name), text) << name;
    }
    // The run really wrote decimals that a comma locale would change.
    EXPECT_NE(classic.at("AvgTrials_Results.txt").find('.'), std::string::npos);
}

}  // namespace
