/*
 * Defines the prompts' fixed error values, each built once during static initialisation. The three
 * abort errors differ only in which flag the message tells the user to pair with --yes.
 */
#include "io/errors.hpp"

namespace lumora::io {

const Error ErrNoInput = Error::New("no input to prompt loop");
const Error ErrNoPasswordInput =
    Error::New("This command cannot be run in non-interactive mode as it requires a password.");
const Error ErrNoConfirm = Error::New("Changes aborted");
const Error ErrNoConfirmJSON =
    Error::New("Changes aborted. --json must be used with --yes to skip user prompts and proceed with changes.");
const Error ErrNoConfirmQuiet =
    Error::New("Changes aborted. --quiet must be used with --yes to skip user prompts and proceed with changes.");

}  // namespace lumora::io
