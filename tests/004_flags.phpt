--TEST--
Flags: callvane_get_flags() is the union of the flags each span name got at its first enable since the last reset
--EXTENSIONS--
callvane
--FILE--
<?php
$cases = [
    'nothing opened' => function () {},
    'name only' => function () { callvane_enable('a'); },
    'flags 0' => function () { callvane_enable('a', 0); },
    'flags 0, then 8' => function () { callvane_enable('a', 0); callvane_enable('b', 8); },
    'first flags stay' => function () { callvane_enable('a', 4); callvane_disable('a'); callvane_enable('a', 8); },
    'closed spans count' => function () { callvane_enable('a', 4); callvane_enable('b', 8); callvane_disable('a'); callvane_disable('b'); },
    'foreign bit only' => function () { callvane_enable('a', 8388608); },
    'foreign bits masked' => function () { callvane_enable('a', 0x7fffff | 0x1000000); },
    'minus one' => function () { callvane_enable('a', -1); },
    'reset forgets' => function () { callvane_enable('a', 4); callvane_reset(); callvane_enable('a', 8); },
    'reset alone' => function () { callvane_enable('a', 4); callvane_reset(); },
    'disable unknown' => function () { callvane_disable('zz'); },
];
foreach ($cases as $name => $fn) {
    callvane_reset();
    $fn();
    printf("%s: %d\n", $name, callvane_get_flags());
}
var_dump(callvane_enable('x'), callvane_set_attribute('k', 'v'), callvane_disable('x'), callvane_reset());
?>
--EXPECT--
nothing opened: 0
name only: 8388606
flags 0: 8388606
flags 0, then 8: 8388606
first flags stay: 4
closed spans count: 12
foreign bit only: 0
foreign bits masked: 8388607
minus one: 8388607
reset forgets: 8
reset alone: 0
disable unknown: 0
NULL
NULL
NULL
NULL
