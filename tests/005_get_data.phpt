--TEST--
callvane_get_data() returns a non-empty binary string before, during and after a trace, and resets nothing
--EXTENSIONS--
callvane
--FILE--
<?php
function f() { return 1; }
$empty = callvane_get_data();
callvane_enable('s');
f();
$running = callvane_get_data();
callvane_disable('s');
$ended = callvane_get_data();
var_dump(is_string($empty), strlen($empty) > 0, strlen($running) > 0, strlen($ended) > 0);
var_dump(callvane_get_flags());
var_dump(callvane_wire_version(), callvane_version());
?>
--EXPECT--
bool(true)
bool(true)
bool(true)
bool(true)
int(8388606)
int(1)
string(7) "1.0.114"
