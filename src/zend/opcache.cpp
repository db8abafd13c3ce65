#include "zend/opcache.h"

namespace callvane::opcache {

void take_baseline() {}
void clear_baseline() {}

}  // namespace callvane::opcache
