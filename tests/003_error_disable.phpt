--TEST--
Wrong arguments: callvane_disable(new stdClass); raises the fixed E_ERROR text and ends the script
--EXTENSIONS--
callvane
--FILE--
<?php
echo "before\n";
callvane_disable(new stdClass);
echo "not reached\n";
?>
--EXPECTF--
before
%AFatal error: %scallvane_disable: Invalid parameters, expected a string <span_name> in %s on line %d
