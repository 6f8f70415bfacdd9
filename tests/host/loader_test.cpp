// The plug-in loads and runs through the stand-in host.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/standin/plugin_loader.h"
#include "host/standin/scripted_answerer.h"
#include "host/standin/workspace.h"

namespace {

using velmora::host::Workspace;

TEST(PluginLoader, ReadsTheSixTexts)
{
    std::string error;
    auto lib = velmora::host::PluginLibrary::open(VELMORA_PLUGIN_PATH, error);
    ASSERT_TRUE(lib) << error;
    EXPECT_STREQ(lib->name(), "Velmora Mapping");
    EXPECT_STREQ(lib->registration(), "Overlay Velmora Maps (vrx)");
    EXPECT_STREQ(lib->helpFile(), "VRXPluginHelp/index.html");
    EXPECT_STREQ(lib->guiScript(), "");
    EXPECT_NE(std::string(lib->description()).find(lib->helpFile()), std::string::npos);
}

TEST(PluginLoader, MissingLibraryIsReported)
{
    const velmora::host::RunOutcome outcome = velmora::host::runPlugin("no-such-dir/libVelmoraMap.so");
    EXPECT_FALSE(outcome.loaded);
    EXPECT_FALSE(outcome.error.empty());
}

TEST(PluginLoader, CurrentHostInitialisesAndExecutes)
{
    Workspace ws;
    ws.vmrOpen = false;  // the run ends at its first check
    velmora::host::setCurrentWorkspace(&ws);
    const velmora::host::RunOutcome outcome = velmora::host::runPlugin(VELMORA_PLUGIN_PATH);
    // Cleared before the assertions, because a failing ASSERT leaves the test at once and the host
    // would keep a pointer to the destroyed ws.
    velmora::host::setCurrentWorkspace(nullptr);
    ASSERT_TRUE(outcome.loaded) << outcome.error;
    EXPECT_TRUE(outcome.initialised);
    EXPECT_TRUE(outcome.executed);
    ASSERT_GE(ws.calls.size(), 2u);
    EXPECT_EQ(ws.calls[0], "zrGetVersionOfTessmarZR");
}

TEST(PluginLoader, HostVersionTable)
{
    struct Case {
        int major, minor, patch;
        bool accepted;
    };
    // The major number decides before the minor one: 3.0.0 passes although its minor is below 1,
    // while 2.0.9 fails in spite of its high patch number.
    const Case cases[] = {{2, 1, 0, true}, {2, 0, 9, false}, {3, 0, 0, true}, {2, 2, 5, true}, {1, 9, 9, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.patch));
        Workspace ws;
        ws.vmrOpen = false;
        ws.versionMajor = c.major;
        ws.versionMinor = c.minor;
        ws.versionPatch = c.patch;
        velmora::host::setCurrentWorkspace(&ws);
        const velmora::host::RunOutcome outcome = velmora::host::runPlugin(VELMORA_PLUGIN_PATH);
        velmora::host::setCurrentWorkspace(nullptr);
        EXPECT_EQ(outcome.initialised, c.accepted);
        EXPECT_EQ(outcome.executed, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(std::count(ws.messages.begin(), ws.messages.end(),
                                 "Can not execute this plugin - TessmarZR version 2.1.0 or higher required."),
                      0);
        } else {
            ASSERT_EQ(ws.messages.size(), 1u);
            EXPECT_EQ(ws.messages[0], "Can not execute this plugin - TessmarZR version 2.1.0 or higher required.");
            // A refused host sees the version query and the message box and no further call.
            EXPECT_EQ(ws.calls, (std::vector<std::string_view>{"zrGetVersionOfTessmarZR", "zrMessageBox"}));
        }
    }
}

TEST(ScriptedAnswerer, RecordsMismatchesAndCancels)
{
    velmora::host::ScriptedAnswerer script;
    script.integer(2, std::string("Pick one:")).yesNo(true);
    velmora::host::Dialog d;
    d.kind = velmora::host::DialogKind::Integer;
    d.text = "Pick one:";
    EXPECT_EQ(script.answer(d).value, 2);
    d.kind = velmora::host::DialogKind::Float;
    d.text = "A float";
    // The next scripted step is the yes/no answer, so a float dialog gets value 0 and one error.
    // The step is not used up, which is why one remains.
    EXPECT_EQ(script.answer(d).value, 0);  // wrong kind: cancelled
    ASSERT_EQ(script.errors().size(), 1u);
    EXPECT_NE(script.errors()[0].find("expected a yes/no dialog"), std::string::npos);
    EXPECT_EQ(script.remaining(), 1u);
}

}  // namespace
