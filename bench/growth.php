<?php
// Cost per call as a trace sees more and more distinct call paths or call
// detail: one process runs one loop and prints the mean ns per call of each
// fifth of it (first fifth ... last fifth), then the payload build in µs.
//
//   php growth.php LOOP MODE N
// LOOP: paths   N generated functions, each called once (a new call path per call)
//       depth   the same at depth 42 (the calls sit under a 40-deep recursion)
//       known   200 functions that call each other in N distinct pairs: known
//               functions, a new call path per pair (times are per pair: 2 calls)
//       revisit the same N pairs once more after a first pass: every path is
//               known, but the profile is large (times per pair)
//       sql     PDO::query on SQLite with a new SQL text per call, N calls on one path
// MODE: none | wall (PRECISE_CLOCK|WALL_TIME) | mem (PRECISE_CLOCK|WALL_TIME|MEMORY)
//       | all (flags 0) | allnomem (flags 0 without MEMORY) | pdo | pdomem
$loop = $argv[1];
$mode = $argv[2];
$n = (int)$argv[3];

if ($loop === 'known' || $loop === 'revisit') {
    $src = "<?php\n";
    for ($i = 0; $i < 200; $i++) {
        $src .= "function k$i(\$x) { return \$x < 0 ? [\$x] : ('k' . \$x)(-1); }\n";
    }
    $file = tempnam(sys_get_temp_dir(), 'growth');
    file_put_contents($file, $src);
    require $file;
    unlink($file);
} elseif ($loop === 'paths' || $loop === 'depth') {
    $src = "<?php\n";
    for ($i = 0; $i < $n; $i++) {
        $src .= "function g$i(\$x) { return [\$x, $i]; }\n";
    }
    $file = tempnam(sys_get_temp_dir(), 'growth');
    file_put_contents($file, $src);
    require $file;
    unlink($file);
} else {
    $db = new PDO('sqlite::memory:');
    $db->exec('CREATE TABLE t (a INTEGER, b TEXT)');
    $db->exec("INSERT INTO t VALUES (1, 'x')");
}

$flags = null;
if ($mode !== 'none') {
    $F = CALLVANE_FLAG_PRECISE_CLOCK | CALLVANE_FLAG_WALL_TIME;
    $flags = [
        'wall' => $F,
        'mem' => $F | CALLVANE_FLAG_MEMORY,
        'all' => 0,
        'allnomem' => 0x7ffffe & ~CALLVANE_FLAG_MEMORY,
        'pdo' => $F | CALLVANE_FLAG_PDO,
        'pdomem' => $F | CALLVANE_FLAG_PDO | CALLVANE_FLAG_MEMORY,
    ][$mode] ?? null;
}

$fifths = [];
function run_paths(int $n, array &$fifths): void {
    $step = intdiv($n, 5);
    for ($f = 0; $f < 5; $f++) {
        $t = hrtime(true);
        for ($i = $f * $step, $e = $i + $step; $i < $e; $i++) {
            ('g' . $i)($i);
        }
        $fifths[] = (hrtime(true) - $t) / $step;
    }
}
function run_known(int $n, array &$fifths): void {
    $step = intdiv($n, 5);
    for ($f = 0; $f < 5; $f++) {
        $t = hrtime(true);
        for ($i = $f * $step, $e = $i + $step; $i < $e; $i++) {
            ('k' . ($i % 200))(intdiv($i, 200) % 200);
        }
        $fifths[] = (hrtime(true) - $t) / $step;
    }
}
function run_sql(PDO $db, int $n, array &$fifths): void {
    $step = intdiv($n, 5);
    for ($f = 0; $f < 5; $f++) {
        $t = hrtime(true);
        for ($i = $f * $step, $e = $i + $step; $i < $e; $i++) {
            // a new column alias per call: a new normalised text each time
            $db->query("SELECT a AS c$i FROM t");
        }
        $fifths[] = (hrtime(true) - $t) / $step;
    }
}
function deep(int $d, callable $body): void {
    if ($d === 0) { $body(); return; }
    deep($d - 1, $body);
}

if ($flags !== null) callvane_enable('growth', $flags);
$body = match ($loop) {
    'paths' => function () use ($n, &$fifths) { run_paths($n, $fifths); },
    'depth' => function () use ($n, &$fifths) { deep(40, function () use ($n, &$fifths) { run_paths($n, $fifths); }); },
    'sql' => function () use ($db, $n, &$fifths) { run_sql($db, $n, $fifths); },
    'known' => function () use ($n, &$fifths) { run_known($n, $fifths); },
    'revisit' => function () use ($n, &$fifths) { run_known($n, $fifths); $fifths = []; run_known($n, $fifths); },
};
$body();
$build = 0.0;
if ($flags !== null) {
    callvane_disable('growth');
    $t = hrtime(true);
    $p = callvane_get_data();
    $build = (hrtime(true) - $t) / 1000;
}
echo implode(' ', array_map(fn($x) => sprintf('%.1f', $x), $fifths)), ' ', sprintf('%.1f', $build), "\n";
