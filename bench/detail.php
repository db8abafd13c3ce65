<?php
// Cost of call detail on one traced call. Usage:
//   php detail.php OP MODE [redis port] [calls]
// OP: fwrite | redis_get | curl_file; MODE: nospan | plain (a span without
// call detail) | detail (a span with the call's group and call detail on) |
// off (call detail on, the call's group off). Prints "calls seconds".

$op = $argv[1];
$mode = $argv[2];
$n = 200000;
$flags = [
    'fwrite' => CALLVANE_FLAG_FILE_OPERATIONS,
    'redis_get' => CALLVANE_FLAG_CACHES | CALLVANE_FLAG_PDO,
    'curl_file' => CALLVANE_FLAG_HTTP,
][$op];
// Call detail on through another group's flag, this call's group off.
$off = ['fwrite' => CALLVANE_FLAG_PDO, 'redis_get' => CALLVANE_FLAG_PDO, 'curl_file' => CALLVANE_FLAG_PDO][$op];

switch ($op) {
    case 'fwrite':
        $h = fopen('/dev/null', 'w');
        $call = function (int $n) use ($h) { for ($i = 0; $i < $n; $i++) { fwrite($h, 'abc'); } };
        break;
    case 'redis_get':
        $n = 50000;
        $r = new Redis();
        $r->connect('127.0.0.1', (int) $argv[3]);
        $r->set('bench', 'value');
        $call = function (int $n) use ($r) { for ($i = 0; $i < $n; $i++) { $r->get('bench'); } };
        break;
    case 'curl_file':
        $n = 50000;
        $c = curl_init('file:///etc/hostname');
        curl_setopt($c, CURLOPT_RETURNTRANSFER, true);
        $call = function (int $n) use ($c) { for ($i = 0; $i < $n; $i++) { curl_exec($c); } };
        break;
}

if (isset($argv[4])) $n = (int) $argv[4];
$call(1000);  // warm-up
if ($mode === 'plain') callvane_enable('bench', CALLVANE_FLAG_WALL_TIME);
if ($mode === 'detail') callvane_enable('bench', $flags);
if ($mode === 'off') callvane_enable('bench', $off);
$t = hrtime(true);
$call($n);
$t = (hrtime(true) - $t) / 1e9;
if ($mode !== 'nospan') callvane_disable('bench');
echo $n, ' ', $t, "\n";
