// The fixed errors of the prompts; recognise them with Error::Is. The last four are meant to be
// shown to the user as results: output::Error(err) renders them.
#pragma once

#include "util/error.hpp"

namespace lumora::io {

extern const Error ErrNoInput;          // "no input to prompt loop"
extern const Error ErrNoPasswordInput;  // non-interactive mode cannot give a password
extern const Error ErrNoConfirm;        // "Changes aborted"
extern const Error ErrNoConfirmJSON;    // "Changes aborted. --json must be used with --yes ..."
extern const Error ErrNoConfirmQuiet;   // "Changes aborted. --quiet must be used with --yes ..."

}  // namespace lumora::io
