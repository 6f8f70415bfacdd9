// `velmora info` shows the plug-in's texts as the host reads them;
// `velmora --help` names every command.
#include <gtest/gtest.h>

#include <string>

#include "cli_test_support.h"

namespace {

using velmora::clitest::Completed;
using velmora::clitest::runVelmora;
using velmora::clitest::TempDir;

TEST(Info, ShowsThePluginTexts)
{
    const Completed r = runVelmora({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each expected text runs from the label through the padding to the newline, so a changed
    // column width or trailing text fails. The markup in the author line is expected as it is
    // stored.
    for (const char* line : {"Name:          Velmora Mapping\n", "Author:        <i>Velmora developers</i>\n",
                             "Registration:  Overlay Velmora Maps (vrx)\n", "GUI script:    \"\"\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    EXPECT_EQ(r.err, "");
}

TEST(Info, AFileThatIsNoPluginIsOneLineAndStatusTwo)
{
    TempDir dir;
    velmora::clitest::writeFile(dir / "not-a-plugin.so", "text\n");
    const Completed r = runVelmora({"info", dir / "not-a-plugin.so"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("velmora: " + (dir / "not-a-plugin.so") + ": cannot load the plug-in", 0), 0u) << r.err;
    // The first newline has to be the last character, which means exactly one line. An empty text
    // would also satisfy this, since both sides become npos; the prefix check above excludes that.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(Help, NamesEveryCommand)
{
    const Completed r = runVelmora({"--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The newline and two spaces tie each name to the start of a help entry, so the word elsewhere
    // does not count.
    for (const char* command : {"run", "demo", "simulate", "info"})
        EXPECT_NE(r.out.find(std::string("\n  ") + command), std::string::npos) << command << "\n" << r.out;
}

}  // namespace
