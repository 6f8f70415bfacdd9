// Every early exit of the run: its message, its return value, and no host
// call after it.
#include <functional>

#include "tests/run/scenario.h"

namespace {

using namespace scenario;

// One VTC of 2 x 1 x 1 voxels, 40 volumes, trial onsets 10 and 40 s, one VOI.
void baseWorkspace(Workspace& ws)
{
    // At the default TR of 2000 ms the onsets 10000 and 40000 ms fall on volumes 5 and 20, so a 16
    // s window after either of them ends well inside the 40 volumes.
    ws.vtcs.push_back(makeVtc("a.vtc", 2, 1, 1, 40, {10000, 40000}));
    ws.vois.vois.push_back(cellVoi("V1", {{0, 0, 0}}));
}

// A deconvolution GLM of one study with 6 betas (7 predictors).
void addGlm(Workspace& ws)
{
    Glm g;
    // Seven predictors stand for six betas here, so 7 is the first data point out of range; the
    // row "last data point beyond the betas" depends on that.
    g.predictors = 7;
    g.studies = 1;
    g.separation = 0;
    g.maps.assign(8 * 2, 0.0f);
    ws.glm = g;
}

// One row of the table: setup alters the workspace that baseWorkspace has filled, dialogs queues
// the scripted answers, and the other members state what the run must leave behind. Rows are brace
// lists in member order, so a new member goes at the end with a default value.
struct ExitCase {
    const char* why;
    std::function<void(Workspace&)> setup;
    std::function<void(ScriptedAnswerer&)> dialogs;
    // Not a success flag: a run without VTCs, without selected voxels or without a valid mask
    // stops early and still returns true.
    bool result;
    // For a cancelled condition or factor this is the dialog call itself, because nothing is
    // logged after the answer.
    const char* lastCall;
    std::string lastText;         // last log line, or message box text for zrMessageBox
    bool firstPassFiles = false;  // the exit comes after a complete first pass
};

void none(Workspace&) {}
void start1(ScriptedAnswerer& s) { startDialogs(s, 1, {"a.vtc"}); }

TEST(RunExits, EveryExitShowsItsTextReturnsItsValueAndStops)
{
    // The double space after the prompt belongs to the expected text, since the comparison is
    // exact.
    const std::string protocolText = "Velmora Map>  You need valid conditions specified in a linked PRT file in msec: "
                                     "please, load or create a PRT File!";
    const std::string badInterval =
        "Velmora Map> Incorrect value interval for deconvolution beta plots. Exiting plugin.";
    const ExitCase cases[] = {
        {"no current VMR", [](Workspace& w) { w.vmrOpen = false; }, [](ScriptedAnswerer&) {}, false, "zrMessageBox",
         "You should open a VMR before running this plugin."},
        {"access mode cancelled", none, [](ScriptedAnswerer& s) { s.integer(0); }, false, "zrLogText",
         "Velmora Map> Exiting Velmora Map plugin ..."},
        {"access mode above 3 from a host that does not enforce bounds", none,
         [](ScriptedAnswerer& s) { s.integer(4); }, false, "zrLogText", "Velmora Map> Exiting Velmora Map plugin ..."},
        {"no VTC linked", none, [](ScriptedAnswerer& s) { startDialogs(s, 1, {}); }, true, "zrLogText",
         "Velmora Map> Total number of linked VTCs : 0"},
        {"VTC path longer than the plug-in's path buffer (the host refuses it as a cancel)", none,
         [](ScriptedAnswerer& s) {
             // The path has 404 characters. startDialogs is not used because it would queue a
             // closing cancel; the refused path already ends the VTC list, and the unused step
             // would make expectScriptDone fail.
             s.integer(1, text(DialogKey::Mode));
             s.openFile(std::string(400, 'a') + ".vtc");
         },
         true, "zrLogText", "Velmora Map> Total number of linked VTCs : 0"},
        {"first header invalid", [](Workspace& w) { w.vtcs[0].validity = -1; }, start1, false, "zrLogText",
         "Velmora Map>  Could not get the first VTC!"},
        {"first VTC with fewer than 2 volumes", [](Workspace& w) { w.vtcs[0].volumes = 1; }, start1, false, "zrLogText",
         "Velmora Map>  The first VTC has no usable grid (resolution, box, volumes or TR)!"},
        {"first VTC with resolution 0", [](Workspace& w) { w.vtcs[0].resolution = 0; }, start1, false, "zrLogText",
         "Velmora Map>  The first VTC has no usable grid (resolution, box, volumes or TR)!"},
        {"no VOI definition", [](Workspace& w) { w.vois.defined = false; }, start1, false, "zrLogText",
         "Velmora Map>  Impossible to find VOI definition: 0"},
        {"0 VOIs", [](Workspace& w) { w.vois.vois.clear(); }, start1, false, "zrLogText",
         "Velmora Map>  Number of VOIs defined: 0"},
        {"negative VOI count", [](Workspace& w) { w.vois.reportedCount = -1; }, start1, true, "zrLogText",
         "Velmora Map>  Number of selected VMR voxels: 0"},
        {"no VOI voxel", [](Workspace& w) { w.vois.vois[0].coords.clear(); }, start1, true, "zrLogText",
         "Velmora Map>  Number of selected VMR voxels: 0"},
        {"mask refused", none,
         [](ScriptedAnswerer& s) {
             startDialogs(s, 3, {"a.vtc"});
             // No mask is registered in the workspace for this row, so the name cannot be found.
             s.openFile("missing.msk", text(DialogKey::Mask));
         },
         true, "zrLogText", "Velmora Map> Mask not valid! Exiting plugin..."},
        {"mask dialog cancelled (empty path)",
         [](Workspace& w) {
             // A mask with one value for each of the two voxels is available, so the exit comes
             // from the cancelled dialog and not from a lack of masks.
             w.maskFiles["ok.msk"] = {1, 1};
         },
         [](ScriptedAnswerer& s) {
             startDialogs(s, 3, {"a.vtc"});
             s.openFile(std::nullopt);
         },
         true, "zrLogText", "Velmora Map> Mask not valid! Exiting plugin..."},
        {"protocol without conditions", [](Workspace& w) { w.vtcs[0].protocol.conditions.clear(); }, start1, false,
         "zrLogText", protocolText},
        {"protocol time unit not msec", [](Workspace& w) { w.vtcs[0].protocol.timeUnit = 1; }, start1, false,
         "zrLogText", protocolText},
        {"reference condition cancelled", none,
         [](ScriptedAnswerer& s) {
             start1(s);
             // 0 is the cancel answer. The exit adds no log line, so the last one is still the end
             // of the condition list.
             s.integer(0, text(DialogKey::Condition));
         },
         false, "zrGetIntegerInput", "Velmora Map> Condition n.2 : Rest"},
        {"reference condition without trials", [](Workspace& w) { w.vtcs[0].protocol.conditions[0].onsetsMs.clear(); },
         [](ScriptedAnswerer& s) {
             start1(s);
             // Condition 1 is the one whose onsets the setup removed; "Rest" keeps its own, so the
             // check must look at the chosen condition.
             s.integer(1);
         },
         false, "zrLogText", "Velmora Map>  You need at least 1 trial x condition specified in the PRT file!"},
        {"interpolation factor cancelled", none,
         [](ScriptedAnswerer& s) {
             start1(s);
             s.integer(1).integer(0);
         },
         false, "zrGetIntegerInput", "Velmora Map> Condition n.2 : Rest"},
        {"time window 0", none,
         [](ScriptedAnswerer& s) {
             start1(s);
             // The answers are condition 1, factor 1 and window 0. The window length is logged
             // before the run gives up, which is why the value itself is the last line.
             s.integer(1).integer(1).real(0);
         },
         false, "zrLogText", "Velmora Map> Time window length : 0.000 msec"},
        {"time window negative", none,
         [](ScriptedAnswerer& s) {
             start1(s);
             s.integer(1).integer(1).real(-5);
         },
         false, "zrLogText", "Velmora Map> Time window length : -5.000 msec"},
        {"first data point cancelled", addGlm,
         [](ScriptedAnswerer& s) {
             start1(s);
             // With a GLM in the workspace the question about deconvolved responses follows the
             // start dialogs directly; condition, factor and window are not asked before it.
             s.yesNo(true, text(DialogKey::UseGlm)).integer(0, text(DialogKey::FirstBeta));
         },
         false, "zrLogText", badInterval},
        {"last data point cancelled", addGlm,
         [](ScriptedAnswerer& s) {
             start1(s);
             s.yesNo(true).integer(2, text(DialogKey::FirstBeta)).integer(0, text(DialogKey::LastBeta));
         },
         false, "zrLogText", badInterval},
        {"last data point below the first", addGlm,
         [](ScriptedAnswerer& s) {
             start1(s);
             // Both 4 and 2 lie within the six betas, so only their order is wrong.
             s.yesNo(true).integer(4).integer(2);
         },
         false, "zrLogText", badInterval},
        {"last data point beyond the betas", addGlm,
         [](ScriptedAnswerer& s) {
             start1(s);
             // 7 equals the predictor count, so a check against predictors instead of betas would
             // let it through.
             s.yesNo(true).integer(1).integer(7);
         },
         false, "zrLogText", badInterval},
        {"second VTC's protocol unusable",
         [](Workspace& w) {
             // The copy shares the grid and volume count of the first VTC, which leaves the
             // protocol as the only difference. push_back may take an element of its own vector,
             // even when it reallocates.
             w.vtcs.push_back(w.vtcs[0]);
             w.vtcs[1].path = "b.vtc";
             w.vtcs[1].protocol.conditions.clear();
         },
         [](ScriptedAnswerer& s) {
             startDialogs(s, 1, {"a.vtc", "b.vtc"});
             // The pass dialogs are queued once; the second VTC stops the run without asking
             // anything more.
             rawPassDialogs(s, false);
         },
         false, "zrLogText", protocolText, true},
        {"second VTC's protocol lacks the chosen condition",
         [](Workspace& w) {
             w.vtcs.push_back(w.vtcs[0]);
             w.vtcs[1].path = "b.vtc";
             w.vtcs[1].protocol.conditions.pop_back();
         },
         [](ScriptedAnswerer& s) {
             startDialogs(s, 1, {"a.vtc", "b.vtc"});
             // Condition 2 exists in the first VTC, whose pass completes, but was popped from the
             // second.
             rawPassDialogs(s, false, 2);
         },
         false, "zrLogText", "Velmora Map>  You need at least 1 trial x condition specified in the PRT file!", true},
        {"second VTC on another grid", [](Workspace& w) { w.vtcs.push_back(makeVtc("b.vtc", 3, 1, 1, 40, {10000})); },
         [](ScriptedAnswerer& s) {
             // The second VTC has 3 x 1 x 1 voxels against 2 x 1 x 1, with the same 40 volumes, so
             // the grid alone differs.
             startDialogs(s, 1, {"a.vtc", "b.vtc"});
             rawPassDialogs(s, false);
         },
         false, "zrLogText", "Velmora Map>  VTC n.2 does not match the first VTC (volumes or grid). Exiting plugin.",
         true},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.why);
        // A new Scenario for each row gives it its own workspace, script and directory, so files
        // or calls of one row cannot satisfy another.
        Scenario s;
        baseWorkspace(s.ws);
        // Must follow baseWorkspace, because the setups index the first VTC and VOI.
        c.setup(s.ws);
        c.dialogs(s.script);
        EXPECT_EQ(s.run(), c.result);
        // Leftover steps would mean that the run stopped before the exit the row is about.
        s.expectScriptDone();
        // Guards back(), which is undefined on an empty vector. A failed ASSERT leaves the whole
        // test, so later rows are then not run.
        ASSERT_FALSE(s.ws.calls.empty());
        EXPECT_EQ(s.ws.calls.back(), c.lastCall);
        if (std::string(c.lastCall) == "zrMessageBox") {
            ASSERT_FALSE(s.ws.messages.empty());
            EXPECT_EQ(s.ws.messages.back(), c.lastText);
        } else {
            ASSERT_FALSE(s.ws.log.empty());
            EXPECT_EQ(s.ws.log.back(), c.lastText);
        }
        EXPECT_EQ(s.ws.callCount("zrCreateNRVMPsForCurrentVMR"), 0);
        // Without a completed first pass the directory must be empty; with one it must not be.
        EXPECT_EQ(s.files().empty(), !c.firstPassFiles);
    }
}

TEST(RunExits, NoVmrAndCancelledModeMakeNoOtherHostCall)
{
    {
        Scenario s;
        baseWorkspace(s.ws);
        s.ws.vmrOpen = false;
        s.run();
        EXPECT_EQ(s.ws.calls,
                  (std::vector<std::string_view>{"zrGetVersionOfTessmarZR", "zrGetCurrentVMR", "zrMessageBox"}));
    }
    {
        Scenario s;
        baseWorkspace(s.ws);
        // A negative answer counts as a cancel too; the table covers 0 and 4.
        s.script.integer(-1);
        s.run();
        // The first three log calls are the two blank lines and the start message, the last one is
        // the exit message.
        EXPECT_EQ(s.ws.calls, (std::vector<std::string_view>{
                                  "zrGetVersionOfTessmarZR", "zrGetCurrentVMR", "zrShowLogTab", "zrLogText",
                                  "zrLogText", "zrLogText", "zrUpdateActiveWindow", "zrGetIntegerInput", "zrLogText"}));
    }
}

}  // namespace
