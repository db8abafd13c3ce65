--TEST--
phpinfo block: exactly three rows and no ini section
--EXTENSIONS--
callvane
--FILE--
<?php
ob_start();
(new ReflectionExtension('callvane'))->info();
echo trim(ob_get_clean()), "\n";
?>
--EXPECTF--
callvane

Status => enabled
Version => 1.0.114
Support => https://%s
