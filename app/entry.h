#pragma once
// The process entry: flags, configuration, role start-up, the signal wait and the drain.
namespace tidemark::app {

// Runs the whole process; returns only for -h, -v and flag errors (the exit status).
// Every other path ends the process through abnormalExit.
int Main(int argc, char** argv);

// Sleeps one second (threads keep running), flushes the logs and ends the process with
// status 1.
[[noreturn]] void abnormalExit();

}  // namespace tidemark::app
