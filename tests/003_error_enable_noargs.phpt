--TEST--
Wrong arguments: callvane_enable(); raises the fixed E_ERROR text and ends the script
--EXTENSIONS--
callvane
--FILE--
<?php
echo "before\n";
callvane_enable();
echo "not reached\n";
?>
--EXPECTF--
before
%AFatal error: %scallvane_enable: Invalid parameters, expected a string <span_name> and an optional long <flags> in %s on line %d
