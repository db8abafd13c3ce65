--TEST--
Module: version, wire version, functions with their arguments, constants in order
--EXTENSIONS--
callvane
--FILE--
<?php
var_dump(callvane_version(), callvane_wire_version());
$ext = new ReflectionExtension('callvane');
var_dump($ext->getVersion(), $ext->getINIEntries(), $ext->getDependencies());
foreach ($ext->getFunctions() as $name => $fn) {
    $params = array_map(fn($p) => '$' . $p->getName() . ($p->isOptional() ? '?' : ''), $fn->getParameters());
    echo $name, '(', implode(', ', $params), ') ', $fn->hasReturnType() ? 'typed' : 'untyped', "\n";
}
foreach (get_defined_constants(true)['callvane'] as $name => $value) {
    printf("%s = %d\n", $name, $value);
}
var_dump(callvane_get_flags(), callvane_reset(), callvane_disable('never-opened'));
?>
--EXPECT--
string(7) "1.0.114"
int(1)
string(7) "1.0.114"
array(0) {
}
array(0) {
}
callvane_enable($spanName, $flags) untyped
callvane_disable($spanName) untyped
callvane_get_data() untyped
callvane_version() untyped
callvane_wire_version() untyped
callvane_get_flags() untyped
callvane_reset() untyped
callvane_set_attribute($key, $value) untyped
CALLVANE_FLAG_PRECISE_CLOCK = 1
CALLVANE_FLAG_WALL_TIME = 2
CALLVANE_FLAG_CPU_TIME = 4
CALLVANE_FLAG_MEMORY = 8
CALLVANE_FLAG_ARGUMENTS = 16
CALLVANE_FLAG_EXCEPTIONS = 32
CALLVANE_FLAG_FILE_COMPILATION = 64
CALLVANE_FLAG_FILE_DEFINITIONS = 128
CALLVANE_FLAG_SESSIONS = 256
CALLVANE_FLAG_SERIALIZATION = 512
CALLVANE_FLAG_REGEX = 1024
CALLVANE_FLAG_PDO = 2048
CALLVANE_FLAG_MONGODB = 4096
CALLVANE_FLAG_ELASTICSEARCH = 8192
CALLVANE_FLAG_CACHES = 16384
CALLVANE_FLAG_HTTP = 32768
CALLVANE_FLAG_MAIL = 65536
CALLVANE_FLAG_FILE_OPERATIONS = 131072
CALLVANE_FLAG_PROC = 262144
CALLVANE_FLAG_PROCESS_LIST = 524288
CALLVANE_FLAG_ERRORS = 1048576
CALLVANE_FLAG_MAGIC_METHODS = 2097152
CALLVANE_FLAG_OPCACHE = 4194304
CALLVANE_FLAG_ALL = 0
int(0)
NULL
NULL
