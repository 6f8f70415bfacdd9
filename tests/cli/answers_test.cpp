// Dialog answers: recognising the dialogs, flags and answers files, the
// terminal prompt, defaults, bounds, and replaying a run with --answers.
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_test_support.h"
#include "host/answers/answers.h"
#include "host/answers/cli_answerer.h"
#include "host/common/input_error.h"
#include "host/nifti/nifti_io.h"
#include "study_fixture.h"

namespace {

using namespace velmora::cli;
namespace image = velmora::image;
using velmora::host::Dialog;
using velmora::host::DialogKind;

Dialog dialog(AnswerKey key, double def = 0, double lo = 0, double hi = 0, int vtcNumber = 1)
{
    const velmora::RunDialog& d = velmora::runDialog(key);
    Dialog out;
    out.kind = d.kind;
    out.text = key == AnswerKey::Vtc ? velmora::vtcChoiceText(vtcNumber) : d.text;
    out.defaultValue = def;
    out.minimum = lo;
    out.maximum = hi;
    return out;
}

/// Types the given lines, then ends the input.
class TypedLines : public Prompter {
public:
    explicit TypedLines(std::deque<std::string> lines) : lines_(std::move(lines)) {}
    std::optional<std::string> readLine(const std::string& prompt) override
    {
        prompts.push_back(prompt);
        if (lines_.empty())
            return std::nullopt;
        std::string l = lines_.front();
        lines_.pop_front();
        return l;
    }
    std::vector<std::string> prompts;

private:
    std::deque<std::string> lines_;
};

TEST(Dialogs, EveryRunDialogIsRecognisedByKindAndText)
{
    for (int k = 0; k < velmora::kDialogCount; k++) {
        const velmora::RunDialog& d = velmora::dialogTable()[k];
        EXPECT_EQ(d.key, AnswerKey(k));
        EXPECT_EQ(identifyDialog(dialog(d.key)), d.key) << d.text;
    }
    Dialog wrongKind = dialog(AnswerKey::Factor);
    wrongKind.kind = DialogKind::Float;
    EXPECT_EQ(identifyDialog(wrongKind), AnswerKey::Unknown);
    Dialog other = dialog(AnswerKey::Mode);
    other.text += " ";
    EXPECT_EQ(identifyDialog(other), AnswerKey::Unknown);
}

TEST(CliAnswerer, FlagsTerminalDefaultsAndBounds)
{
    AnswerSet answers;
    answers.setFromFlag(AnswerKey::Factor, "2", "--factor");
    answers.setFromFlag(AnswerKey::Condition, "houses", "--condition");
    answers.setFromFlag(AnswerKey::Window, "99000", "--window");  // beyond this dialog's maximum
    TypedLines typed({"7", "yes-please", "", "n", "0.2"});
    std::ostringstream echo;
    AnswererSetup setup;
    setup.answers = &answers;
    setup.conditions = {"faces", "houses"};
    setup.vtcPaths = {"a.nii.gz", "b.nii.gz"};
    setup.defaultMapsPath = "/out/latency.nii.gz";
    setup.baseDir = "/home/me";
    setup.prompter = &typed;
    setup.echo = &echo;
    CliAnswerer a(setup);

    // The series in order, then cancel.
    EXPECT_EQ(a.answer(dialog(AnswerKey::Vtc, 0, 0, 0, 1)).path, "a.nii.gz");
    EXPECT_EQ(a.answer(dialog(AnswerKey::Vtc, 0, 0, 0, 2)).path, "b.nii.gz");
    EXPECT_EQ(a.answer(dialog(AnswerKey::Vtc, 0, 0, 0, 3)).value, 0);
    // Typed: 7 is out of bounds and "yes-please" no number, both asked again;
    // an empty line takes the default.
    EXPECT_EQ(a.answer(dialog(AnswerKey::Mode, 1, 1, 3)).value, 1);
    // Flags: the condition by name, the factor.
    EXPECT_EQ(a.answer(dialog(AnswerKey::Condition, 1, 1, 2)).value, 2);
    EXPECT_EQ(a.answer(dialog(AnswerKey::Factor, 1, 1, 4)).value, 2);
    EXPECT_TRUE(a.errors().empty());
    // A flag beyond the dialog's own bounds is an error and cancels.
    EXPECT_EQ(a.answer(dialog(AnswerKey::Window, 16000, 5000, 35000)).value, 0);
    ASSERT_EQ(a.errors().size(), 1u);
    EXPECT_EQ(a.errors()[0], "--window: 99000 is outside the time-window dialog's bounds 5000 to 35000");
    EXPECT_EQ(a.answer(dialog(AnswerKey::ReturnToBaseline, 1, 0, 1)).value, 0);  // typed "n"
    EXPECT_FLOAT_EQ(float(a.answer(dialog(AnswerKey::Confidence, 0.05, 0.00001, 0.5)).value), 0.2f);
    // Input ended: the default; the maps dialog's default is the default path,
    // a relative answer is taken from the base folder.
    EXPECT_EQ(a.answer(dialog(AnswerKey::SingleTrial, 1, 0, 1)).value, 1);
    EXPECT_EQ(a.answer(dialog(AnswerKey::MapsOut)).path, "/out/latency.nii.gz");

    const nlohmann::json json = a.answersJson();
    EXPECT_EQ(json["condition"], "houses");
    EXPECT_EQ(json["factor"], 2);
    EXPECT_EQ(json["return-to-baseline"], "no");
    EXPECT_EQ(json["mode"], 1);
    EXPECT_FALSE(json.contains("maps-out"));  // the default follows --out: not an answer to replay
    EXPECT_FALSE(json.contains("window"));    // it was not accepted
    EXPECT_NE(echo.str().find("velmora: ? Enter protocol condition: [1..2, default 1] -> 2 (houses) (--condition)"),
              std::string::npos)
        << echo.str();
}

TEST(CliAnswerer, TerminalRetriesUntilAnAnswerFits)
{
    TypedLines typed({"7", "two", "3"});
    std::ostringstream echo;
    AnswererSetup setup;
    setup.prompter = &typed;
    setup.echo = &echo;
    CliAnswerer a(setup);
    EXPECT_EQ(a.answer(dialog(AnswerKey::Mode, 1, 1, 3)).value, 3);
    EXPECT_EQ(typed.prompts.size(), 3u);
    EXPECT_NE(typed.prompts[0].find("[1..3, default 1]: "), std::string::npos) << typed.prompts[0];
    EXPECT_NE(echo.str().find("7 is outside 1..3; try again"), std::string::npos) << echo.str();
    EXPECT_NE(echo.str().find("'two' is not a whole number; try again"), std::string::npos);

    // Without a mask the mask dialog is an error, not a silent cancel.
    EXPECT_EQ(a.answer(dialog(AnswerKey::Mask)).value, 0);
    EXPECT_EQ(a.errors().size(), 1u);
}

TEST(Answers, FilesAndFlags)
{
    AnswerSet answers;
    answers.setFromFlag(AnswerKey::Mode, "2", "--mode");
    answers.loadJson("a.json", R"({"mode": 3, "single-trial": true, "interpolate": "no", "condition": 2,
                                   "window": 12000.5, "maps-out": "none"})");
    EXPECT_EQ(answers.find(AnswerKey::Mode)->number, 2);  // the flag wins
    EXPECT_EQ(answers.find(AnswerKey::SingleTrial)->number, 1);
    EXPECT_EQ(answers.find(AnswerKey::Interpolate)->number, 0);
    EXPECT_EQ(answers.find(AnswerKey::Window)->source, "a.json (window)");
    EXPECT_EQ(answers.find(AnswerKey::MapsOut)->text, "");
    // A saved condition is a trial_type, also when trial_types are numbers:
    // "1" is the condition named 1 (the second here), not the first; a
    // string that names no condition still counts as a number.
    AnswerSet numeric;
    numeric.loadJson("b.json", R"({"condition": "1"})");
    EXPECT_EQ(conditionNumber(*numeric.find(AnswerKey::Condition), {"2", "1"}), 2);
    EXPECT_EQ(conditionNumber(*numeric.find(AnswerKey::Condition), {"faces", "houses"}), 1);
    struct Case {
        const char* json;
        const char* message;
    };
    const Case cases[] = {
        {"[1, 2]", "a.json: expected a JSON object of answers"},
        {"{\"mode\": 1.5}", "a.json: 'mode': 1.5 is not a whole number"},
        {"{\"factor\": true}", "a.json: 'factor': true/false only answers yes/no questions"},
        {"{\"single-trial\": 2}", "a.json: 'single-trial': 2 is neither yes nor no"},
        {"{\"mode\": ", "a.json: not valid JSON"},
    };
    for (const Case& c : cases) {
        AnswerSet s;
        std::string message;
        try {
            s.loadJson("a.json", c.json);
        } catch (const InputError& e) {
            message = e.what();
        }
        EXPECT_EQ(message.substr(0, std::string(c.message).size()), c.message) << c.json;
    }
}

// A run saves the answers it used; --answers with that file repeats it exactly.
TEST(Answers, SavedAnswersRepeatARun)
{
    velmora::clitest::SmallStudy study;
    std::vector<std::string> args = study.runArgs();
    // -v: each dialog's answer and its source on standard error, the log on standard output.
    for (const char* a :
         {"--factor", "2", "--window", "12000", "--single-trial", "no", "--return-to-baseline", "no", "-v"})
        args.push_back(a);
    const velmora::clitest::Completed first = velmora::clitest::runVelmora(args);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("-> 12000 (--window)"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("velmora: message: Duration latency not usable."), std::string::npos) << first.err;
    EXPECT_NE(first.out.find("Velmora Map> Starting Velmora Map plugin ..."), std::string::npos);
    const std::string saved = study.out() + "/latency_answers.json";
    const nlohmann::json answers = nlohmann::json::parse(velmora::clitest::readFile(saved));
    EXPECT_EQ(answers["window"], 12000.0);
    EXPECT_EQ(answers["return-to-baseline"], "no");
    EXPECT_EQ(answers["mode"], 1);

    // Same inputs, answers from the file, maps elsewhere.
    std::vector<std::string> again = study.runArgs();
    again.back() = study.dir / "out2";
    for (const std::string& a :
         {std::string("--answers"), saved, std::string("--maps-out"), study.dir / "out2/again.nii.gz",
          std::string("-v")})
        again.push_back(a);
    const velmora::clitest::Completed second = velmora::clitest::runVelmora(again);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("-> 12000 (" + saved + " (window))"), std::string::npos) << second.err;
    const image::Image a = readNifti(study.out() + "/latency.nii.gz");
    const image::Image b = readNifti(study.dir / "out2/again.nii.gz");
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ(velmora::clitest::readFile(study.out() + "/AvgTrials_Results.txt"),
              velmora::clitest::readFile(study.dir / "out2/AvgTrials_Results.txt"));

    // The default map file was not saved as an answer: a replay with another
    // --out puts its maps there, not over the first run's.
    std::vector<std::string> third = study.runArgs();
    third.back() = study.dir / "out3";
    third.push_back("--answers");
    third.push_back(saved);
    const velmora::clitest::Completed replay = velmora::clitest::runVelmora(third);
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_TRUE(velmora::clitest::exists(study.dir / "out3/latency.nii.gz")) << replay.err;
    EXPECT_TRUE(velmora::clitest::exists(study.dir / "out3/latency_answers.json")) << replay.err;
}

}  // namespace
