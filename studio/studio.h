// `vaultrine studio [--port N] [--no-open] [DIR]`: the echo designer as a
// local web page, served on 127.0.0.1 behind a session token.
#pragma once

namespace vaultrine::studio {

// argv[0] is "studio"'s parent command; argv[1] is "studio". Returns the exit
// code: 130 once stopped by SIGINT, SIGTERM or SIGHUP.
int run(int argc, char** argv);

}  // namespace vaultrine::studio
