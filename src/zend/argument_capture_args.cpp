// Reads a call's arguments for argument capture.
#include "php.h"

#include "argument_capture.h"
#include "structs/symbol.h"
#include "zend/zval.h"
#include "zend/zval_value.h"

namespace callvane::argument_capture {

namespace {
// Only the kind of an array matters to the rendering: no deep copy.
ZvalValue shallow_value(const zval* arg) {
    if (Z_TYPE_P(arg) == IS_ARRAY) return ZvalValue::array();
    return ZvalExt::to_value(arg);
}
}  // namespace

void capture_arguments(Symbol& frame, const void* execute_data) {
    const auto* ex = static_cast<const zend_execute_data*>(execute_data);
    if (!ex) return;
    const ArgumentCaptureConfig& cfg = config();
    uint32_t n = ZEND_CALL_NUM_ARGS(ex);
    if (n > cfg.max_args) n = cfg.max_args;
    if (n > MAX_ARG_KEYS) n = MAX_ARG_KEYS;
    for (uint32_t i = 1; i <= n; ++i) {
        const zval* arg = ZEND_CALL_ARG(const_cast<zend_execute_data*>(ex), i);
        const ZvalValue v = shallow_value(arg);
        frame.set_meta_owned(arg_key(i), render_captured_value(v, cfg.max_string_len));
    }
}

}  // namespace callvane::argument_capture
