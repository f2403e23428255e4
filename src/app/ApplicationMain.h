#pragma once
// The whole life of the application process (main.cpp calls it; the exit tests run it in a
// process of their own), from the command-line commands of a PostgreSQL cloud account through
// the launch and the event loop to the end:
//
//   event loop ends -> applicationWillTerminate (open notes and the window list saved)
//     -> the sync engine stopped at a safe point, its threads and the cloud layer's joined
//     -> the tray icon and the windows go, with their live queries and their workers
//     -> the folder list queued for the share file written, the store closed (write-ahead
//        log folded into the file and emptied) -> user defaults written -> normal exit
//
// Nothing runs on another thread of the application's own once it returns, so that the exit
// handlers of the libraries and the destructors of static objects meet no work in progress.

namespace brimwald {

// Runs the application; the process's exit code.
int runApplication(int argc, char** argv);

}  // namespace brimwald
