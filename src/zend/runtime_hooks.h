// The engine hooks replaced while the module is loaded (error callback,
// compile-file function, exception hook). Not built yet: nothing is replaced.
#pragma once

namespace callvane::runtime_hooks {

void install();
void uninstall();

}  // namespace callvane::runtime_hooks
