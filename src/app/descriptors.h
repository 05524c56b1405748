// Keeping the process's descriptors out of the processes it starts. The window shell's web
// engine starts helper processes that would otherwise inherit every open socket: the listening
// port would stay taken after Lumivar ended, and a connection Lumivar closed would stay open.
#pragma once

namespace lumivar {

// Marks `fd` close-on-exec. Errors are ignored: the descriptor stays usable either way.
void keep_from_children(int fd);

// Marks every open descriptor above standard error close-on-exec; called right before something
// that may start child processes the program does not control.
void keep_all_from_children();

}  // namespace lumivar
