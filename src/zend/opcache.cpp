#include "zend/opcache.h"

namespace callvane::opcache {

void clear_baseline() {}

}  // namespace callvane::opcache
