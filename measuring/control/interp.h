// The command session on interface n0.
#pragma once
#include "measuring/control/editor.h"
#include "measuring/control/parser.h"

// The banner written at the start of every session.
extern const char kSessionBanner[];

// One session over any client: banner, then statements until ^D or the client is gone.
void RunSession(EditorIo& io, CommandHandlers& handlers);

// One session on n0's client with the service's handlers (called by n0's thread).
void InterpreterLoop();
