// Bad input of the velmora command.
//
// Every check of a user's file or flag throws an InputError whose message is
// one line naming the file (or flag) and the problem. The commands catch it,
// print it on standard error and exit with status 2 before anything is
// written.
#ifndef VELMORA_HOST_COMMON_INPUT_ERROR_H
#define VELMORA_HOST_COMMON_INPUT_ERROR_H

#include <stdexcept>
#include <string>

#include "host/common/display_text.h"

namespace velmora::cli {

/// Exit status of every command for bad input.
constexpr int kExitBadInput = 2;

class InputError : public std::runtime_error {
public:
    /// `where`: the file or flag at fault (shown with host::displayPath:
    /// quoted and escaped when it holds anything unusual); `problem`: what
    /// is wrong with it (values from files in it go through host::quoted).
    InputError(const std::string& where, const std::string& problem)
        : std::runtime_error(host::displayPath(where) + ": " + problem)
    {
    }
};

}  // namespace velmora::cli

#endif
