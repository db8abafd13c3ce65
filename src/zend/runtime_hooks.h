// The engine hooks that feed the runtime events of the calling thread's
// profiler: an error observer (it sees every error, also those a user error
// handler takes), the compile-file function and the exception hook. The two
// replaced engine pointers always chain to what they replaced.
//
// While no open span asks for an event kind, its hook only passes through:
// one thread-local load and a flag test.
#pragma once

namespace callvane::runtime_hooks {

// At module start: registers the error observer (once per process; the
// engine only takes observers then) and puts the compile-file function and
// the exception hook in place, saving the ones found.
void install();
// At module shutdown: puts back each saved hook whose engine pointer still
// holds callvane's. A hook that another extension has since wrapped stays
// where it is and keeps chaining to the saved one.
void uninstall();

}  // namespace callvane::runtime_hooks
