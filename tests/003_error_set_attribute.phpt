--TEST--
Wrong arguments: callvane_set_attribute("k"); raises the fixed E_ERROR text and ends the script
--EXTENSIONS--
callvane
--FILE--
<?php
echo "before\n";
callvane_set_attribute("k");
echo "not reached\n";
?>
--EXPECTF--
before
%AFatal error: %scallvane_set_attribute: Invalid parameters, expected a string <key> and a string <value> in %s on line %d
