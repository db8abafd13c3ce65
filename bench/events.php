<?php
// Event-heavy workloads for the runtime-event benchmark. Usage:
//   php events.php KIND N MODE
// KIND: exceptions (throw and catch) | errors (a warning taken by a user error
// handler) | compiles (include of a small file, recompiled every time without
// OPcache). MODE: plain (no callvane call; also "loaded, no span") | wall (a
// span with WALL_TIME only: a trace runs, no event asked for) | events (a span
// with WALL_TIME and the kind's event flag). Prints "events seconds".

[$_, $kind, $n, $mode] = $argv;
$n = (int) $n;

$dir = sys_get_temp_dir() . '/callvane_bench_events_' . getmypid();
@mkdir($dir);
$file = "$dir/inc.php";
// The included file declares its function only once (a second declaration
// would be fatal).
file_put_contents($file, "<?php\nif (!function_exists('cv_inc_f')) { function cv_inc_f(\$a) { return \$a + 1; } }\nreturn [1, 2, 3];\n");

set_error_handler(function () { return true; });

$flags = ['exceptions' => 0x20, 'errors' => 0x100000, 'compiles' => 0x40][$kind];
if ($mode === 'wall') callvane_enable('bench', 0x2);
if ($mode === 'events') callvane_enable('bench', 0x2 | $flags);

$t = hrtime(true);
switch ($kind) {
    case 'exceptions':
        for ($i = 0; $i < $n; $i++) {
            try { throw new RuntimeException('x'); } catch (RuntimeException $e) {}
        }
        break;
    case 'errors':
        $a = [];
        for ($i = 0; $i < $n; $i++) { $a['missing']; }
        break;
    case 'compiles':
        for ($i = 0; $i < $n; $i++) { include $file; }
        break;
}
$t = (hrtime(true) - $t) / 1e9;

if ($mode !== 'plain') callvane_disable('bench');
unlink($file);
rmdir($dir);
echo "$n $t\n";
