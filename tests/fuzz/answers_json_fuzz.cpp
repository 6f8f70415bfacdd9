// Fuzz target: answers files (JSON) and their checks against the dialogs'
// bounds.
//
// Bad input must end in an InputError. Accepted answers that passed the
// bounds check must lie within their dialogs' bounds.
#include <cmath>
#include <cstdlib>

#include "host/answers/answers.h"
#include "host/common/input_error.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace velmora::cli;
    velmora::fuzz::FuzzInput in(data, size);
    // The dialogs' context: conditions, TR, GLM betas, inputs given.
    DialogContext context;
    const int conditions = in.intInRange(1, 3);
    for (int c = 0; c < conditions; c++)
        context.conditions.push_back(c == 0 ? "faces" : c == 1 ? "houses" : "n/a");
    context.trMs = in.intInRange(1, 4) * 500;
    context.betaCount = in.intInRange(0, 12);
    const int inputs = in.intInRange(0, 3);
    context.haveRois = inputs & 1;
    context.haveMask = inputs & 2;
    context.canPrompt = false;

    AnswerSet answers;
    try {
        answers.loadJson("answers.json", in.rest());
        validateAnswers(answers, context);
    } catch (const InputError&) {
        return 0;
    }
    if (const AnswerValue* v = answers.find(AnswerKey::Mode))
        if (!(v->number >= 1 && v->number <= 3))
            std::abort();
    if (const AnswerValue* v = answers.find(AnswerKey::Factor))
        if (!(v->number >= 1 && v->number <= 4))
            std::abort();
    if (const AnswerValue* v = answers.find(AnswerKey::Confidence))
        if (!(float(v->number) >= 0.00001f && float(v->number) <= 0.5f))
            std::abort();
    if (const AnswerValue* v = answers.find(AnswerKey::Condition)) {
        const std::optional<int> n = conditionNumber(*v, context.conditions);
        if (!n || *n < 1 || *n > conditions)
            std::abort();
    }
    return 0;
}
