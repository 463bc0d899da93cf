// What the console (console.cpp) keeps for the rest of the layer: the
// cause of the first failure to write standard output, which ExitProcess
// says. Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_WIN32_CONSOLE_H
#define DIRWATCH_COMPAT_WIN32_CONSOLE_H

namespace compat {

// Standard output could not be written, for the errno err: kept (the first
// cause only) for ExitProcess to say, as "dirwatch: standard output: TEXT".
void NoteOutputFailure(int err);

}  // namespace compat

#endif
