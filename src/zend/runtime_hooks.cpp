#include "zend/runtime_hooks.h"

namespace callvane::runtime_hooks {

void install() {}
void uninstall() {}

}  // namespace callvane::runtime_hooks
