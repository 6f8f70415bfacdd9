// design_study: `velmora design` in-process, its schedule from files or
// from texts the Python layer made of DataFrames and lists.
#include <map>
#include <mutex>
#include <sstream>

#include "host/common/files.h"
#include "host/common/input_error.h"
#include "host/design/design.h"
#include "python/src/bindings.h"

namespace velmora::python {

namespace {

/// A JSON value as the Python object it stands for.
py::object pythonValue(const nlohmann::json& j)
{
    // Arrays and objects recurse, so nested JSON comes out as nested lists and dicts. The result
    // is made of Python objects, so the caller must hold the GIL.
    switch (j.type()) {
    case nlohmann::json::value_t::null: return py::none();
    case nlohmann::json::value_t::boolean: return py::bool_(j.get<bool>());
    // Signed and unsigned numbers are read through their own 64-bit types: 9223372036854775808
    // (2^63) fits uint64_t but not int64_t.
    case nlohmann::json::value_t::number_integer: return py::int_(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return py::int_(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return py::float_(j.get<double>());
    case nlohmann::json::value_t::string: return py::str(j.get<std::string>());
    case nlohmann::json::value_t::array: {
        py::list list;
        for (const nlohmann::json& v : j)
            list.append(pythonValue(v));
        return list;
    }
    default: {
        py::dict dict;
        for (const auto& [key, v] : j.items())
            dict[py::str(key)] = pythonValue(v);
        return dict;
    }
    }
}

/// given[key] into `into` when it is there and not None.
template <typename T>
void take(const py::dict& given, const char* key, T& into)
{
    // A missing key and None both leave the field as DesignRequest set it, so the request's own
    // defaults stand. A value of the wrong type makes the cast throw.
    if (given.contains(key) && !given[key].is_none())
        into = given[key].cast<T>();
}

// Overload resolution prefers this more specialised form for optional fields, so the cast is to
// the value type and an entry that is missing or None leaves the optional untouched.
template <typename T>
void take(const py::dict& given, const char* key, std::optional<T>& into)
{
    if (given.contains(key) && !given[key].is_none())
        into = given[key].cast<T>();
}

py::dict designStudy(const py::dict& given)
{
    design::DesignRequest r;
    take(given, "events", r.events);
    take(given, "bids", r.bids);
    take(given, "participant_label", r.participant);
    take(given, "task", r.task);
    take(given, "bold", r.bold);
    take(given, "tr", r.trMs);
    take(given, "volumes", r.volumes);
    take(given, "response", r.response);
    take(given, "response_step", r.responseStepS);
    take(given, "cnr", r.cnr);
    take(given, "ar1", r.ar1);
    take(given, "noise_from", r.noiseFrom);
    take(given, "noise_events", r.noiseEvents);
    take(given, "mask", r.mask);
    take(given, "shift", r.shifts);
    take(given, "change", r.changes);
    take(given, "change_condition", r.changeCondition);
    take(given, "amplitude", r.amplitude);
    take(given, "voxels", r.voxels);
    take(given, "participants", r.participants);
    take(given, "alpha", r.alpha);
    take(given, "power", r.power);
    take(given, "seed", r.seed);
    take(given, "intervals", r.intervals);
    take(given, "threads", r.threads);
    take(given, "out", r.outDir);
    take(given, "high_pass", r.preparation.highPass);
    take(given, "detrend", r.preparation.detrend);
    take(given, "plugin", r.pluginPath);
    // Tested after the take above, so a path given by the caller wins over the default.
    if (r.pluginPath.empty())
        r.pluginPath = defaultPluginPath();
    // Unlike the entries read by take, "answers" and "texts" must be present: indexing a missing
    // key raises KeyError. The map hands the answers on in order of their names.
    for (const auto& [name, text] : given["answers"].cast<std::map<std::string, std::string>>()) {
        const std::optional<cli::AnswerKey> key = cli::answerKeyFromName(name);
        if (!key)
            throw py::value_error(name + ": not a dialog answer");
        r.answerFlags.emplace_back(*key, text);
    }
    const std::map<std::string, std::string> texts = given["texts"].cast<std::map<std::string, std::string>>();
    // The reader owns a copy of the texts as C++ strings, so it can be called while the GIL is
    // released. A name found there is not looked up on disk.
    r.readText = [texts](const std::string& path) {
        const auto found = texts.find(path);
        return found != texts.end() ? found->second : cli::readTextFile(path);
    };

    std::ostringstream messages, table;
    nlohmann::json summary;
    std::vector<std::string> files;
    std::optional<std::string> inputError;
    {
        // The GIL is given up before waiting for the run lock; a thread that waited with the GIL
        // held would stop all other Python threads. On the way out the lock is released first,
        // then the GIL is taken back.
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> serialised(pluginRunLock());
        try {
            const design::DesignResult result = design::runDesign(r, messages);
            design::printDesignTable(table, result, r);
            summary = design::designSummary(result, r);
            files = result.files;
        } catch (const cli::InputError& e) {
            // Only the text leaves the unlocked block; it becomes a ValueError below. Other
            // exceptions unwind through both guards, which free the lock and retake the GIL.
            inputError = e.what();
        }
    }
    if (inputError)
        throw py::value_error(*inputError);
    py::dict out;
    out["summary"] = pythonValue(summary);
    out["text"] = table.str();
    out["messages"] = messages.str();
    out["files"] = files;
    return out;
}

}  // namespace

void addDesignFunction(py::module_& m)
{
    m.def("design_study", &designStudy, py::arg("given"),
          "velmora design on a schedule described by the velmora package (use velmora.design).");
}

}  // namespace velmora::python
